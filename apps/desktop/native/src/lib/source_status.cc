#include "source_status.h"

namespace quorvel::desktop {

void refresh_source_statuses(store::QuorvelDb& db, DesktopPlatform& platform,
                             const clients::mcp_config::ClientConfigPaths& client_config_paths) {
  for (store::SourceId source : store::SourceId::all()) {
    store::SourceRuntimeStatus status;
    status.install_detected = detect_installed_app(platform, source);
    if (source.mcp_capable()) {
      status.mcp_configured = clients::mcp_config::is_mcp_configured(source, client_config_paths);
    }
    (void)db.update_source_runtime_status(source, status);
  }
}

}  // namespace quorvel::desktop
