// What the store knows of each source's application.
//
// `refresh_source_statuses` writes, for each of the 12 sources in SourceId
// order, whether its application is installed (`detect_installed_app`; the
// web chat services without asking) and, for the four MCP clients only,
// whether the `quorvel_handoff` entry is configured; the other sources' MCP
// state, every scan time and error code are left as stored. A failed update
// is skipped and the loop goes on. Start-up, the bootstrap command and every
// scan call it, each on the connection it holds.
#pragma once

#include "clients/mcp_config.h"
#include "platform.h"
#include "store/db.h"

namespace quorvel::desktop {

void refresh_source_statuses(store::QuorvelDb& db, DesktopPlatform& platform,
                             const clients::mcp_config::ClientConfigPaths& client_config_paths);

}  // namespace quorvel::desktop
