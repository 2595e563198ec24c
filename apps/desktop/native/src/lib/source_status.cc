#include "source_status.h"

namespace quorvel::desktop {

void refresh_source_statuses(QuorvelDb& db, DesktopPlatform& platform,
                             const mcp_config::ClientConfigPaths& client_config_paths) {
  for (SourceId source : SourceId::all()) {
    SourceRuntimeStatus status;
    status.install_detected = detect_installed_app(platform, source);
    if (source.mcp_capable()) {
      status.mcp_configured = mcp_config::is_mcp_configured(source, client_config_paths);
    }
    (void)db.update_source_runtime_status(source, status);
  }
}

}  // namespace quorvel::desktop
