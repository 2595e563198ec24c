// What the store knows of each source's application.
//
// `refresh_source_statuses` writes, for each of the 12 sources in SourceId
// order, whether its application is installed (`detect_installed_app`; the
// web chat services without asking) and, for the four MCP clients only,
// whether the `quorvel_handoff` entry is configured; the other sources' MCP
// state, every scan time and error code are left as stored. Only a changed
// value is written. The writes wait for another connection's write lock
// `within` in all (zero: not at all); the first one refused because the
// store stayed busy ends the refresh, and the values not yet written keep
// their stored state until the next refresh. Any other failed update is
// skipped and the loop goes on. The connection's own wait is put back
// afterwards. Start-up, the bootstrap command and every scan call it, each
// on the connection it holds.
#pragma once

#include <chrono>

#include "clients/mcp_config.h"
#include "platform.h"
#include "store/db.h"

namespace quorvel::desktop {

void refresh_source_statuses(store::QuorvelDb& db, DesktopPlatform& platform,
                             const clients::mcp_config::ClientConfigPaths& client_config_paths,
                             std::chrono::milliseconds within);

}  // namespace quorvel::desktop
