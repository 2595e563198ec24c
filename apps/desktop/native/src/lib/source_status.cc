/*
 * Derives each source's installed flag from the platform and its MCP flag from the client
 * configuration files, then writes both through one connection under a single shared deadline.
 */
#include "source_status.h"

#include <algorithm>

namespace quorvel::desktop {

void refresh_source_statuses(store::QuorvelDb& db, DesktopPlatform& platform,
                             const clients::mcp_config::ClientConfigPaths& client_config_paths,
                             std::chrono::milliseconds within) {
  using std::chrono::steady_clock;
  // The deadline is fixed once, so `within` bounds all writes together. With 500 ms, a first write
  // that waits 300 ms leaves the next one at most 200 ms.
  const auto deadline = steady_clock::now() + within;
  // The scope puts the connection's wait back when the function returns, including the early
  // returns in the loop.
  store::LockWaitScope keep(db, within);
  // Writes one value, waiting only for what is left of the time; false once
  // the store stayed busy.
  auto goes_on = [&](store::SourceId source, const store::SourceRuntimeStatus& value) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    // Once the deadline has passed, `left` is negative and is clamped to zero, so the write does
    // not wait.
    db.set_lock_wait(std::max(left, std::chrono::milliseconds::zero()));
    auto s = db.update_source_runtime_status(source, value);
    return s || !store::lock_wait_ran_out(s.error());
  };
  for (store::SourceId source : store::SourceId::all()) {
    store::SourceRuntimeStatus installed;
    installed.install_detected = detect_installed_app(platform, source);
    store::SourceRuntimeStatus configured;
    if (source.mcp_capable()) {
      configured.mcp_configured = clients::mcp_config::is_mcp_configured(source, client_config_paths);
    }
    if (!goes_on(source, installed)) return;
    // Skipped when `mcp_configured` tests false. For a source that is not MCP-capable the field
    // stays default-constructed, so that source never gets a second update.
    if (configured.mcp_configured && !goes_on(source, configured)) return;
  }
}

}  // namespace quorvel::desktop
