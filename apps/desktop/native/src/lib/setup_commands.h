// The interface's first screen and the client-setup commands.
//
// `get_bootstrap_state` holds the store while it refreshes the runtime
// status of the 12 sources (installed checks and MCP entry checks; failures
// skipped; its writes wait for another program's write lock at most the
// state's `lock_wait` in all, and a store that stays busy leaves the
// statuses as stored), then lists the sources, reads the settings and
// builds the browser bridge status. The extension counts as connected
// while its last heartbeat is less than `kHeartbeatFreshMs` old (a
// heartbeat in the future counts as recent).
//
// `configure_source_mcp` and `remove_source_mcp` fail only on an unknown
// source id ("unknown_source:" and the text); every other failure is inside
// the McpConfigureResult. They edit the client files before taking the
// store, and a broken store only skips recording the configured flag.
// `register_native_messaging` writes the browser manifests before taking
// the store, then saves the extension id. `save_settings` writes or removes
// the autostart file under the store and puts it back when the store
// refuses the settings; it answers with the settings as stored. The file
// starts `AppPaths::desktop_binary`, the quorvel-desktop beside the running
// program, also when another program (quorvel-invoke) saves the settings.
//
// Companion programs beside the executable: `resolve_sibling_binary`
// (platform_exe.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "clients/native_messaging.h"
#include "command.h"
#include "platform_exe.h"
#include "store/model.h"

namespace quorvel::desktop {

using clients::native_messaging::ExtensionConnectionStatus;

inline constexpr const char* kMissingDesktopBinary = "missing_desktop_binary";

// 24 hours.
inline constexpr int64_t kHeartbeatFreshMs = 86'400'000;

struct BootstrapState {
  std::vector<store::AppSourceInfo> sources;
  store::DesktopSettings settings;
  std::string mcp_binary_path;
  ExtensionConnectionStatus extension_status;

  // Keys sources, settings, mcpBinaryPath, extensionStatus.
  nlohmann::ordered_json to_json() const;
};

// Whether a heartbeat stamped `heartbeat_ms` is recent at `now_ms`.
bool heartbeat_is_recent(std::optional<int64_t> heartbeat_ms, int64_t now_ms);

// The browser bridge as the interface shows it at `now_ms`; an unreadable
// heartbeat or extension id is left out. Never fails.
ExtensionConnectionStatus build_extension_status(store::QuorvelDb& db, const std::filesystem::path& nmh_binary,
                                                 int64_t now_ms);

// Store held throughout: "db_lock_poisoned", or a listing or settings
// failure's message.
CommandResult<BootstrapState> get_bootstrap_state(AppState& state);

CommandResult<store::McpConfigureResult> configure_source_mcp(AppState& state,
                                                              const std::string& source_id);
CommandResult<store::McpConfigureResult> remove_source_mcp(AppState& state,
                                                           const std::string& source_id);

// The server configuration file MCP setup edits for an MCP-capable agent;
// "mcp_not_supported" for any other source. Reads and writes nothing.
CommandResult<std::string> preview_mcp_config_path(AppState& state, const std::string& source_id);

// "extension_id_required", "invalid_extension_id", "invalid_nmh_binary", a
// file error (manifests written before it stay), "db_lock_poisoned", or a
// failed save's message.
CommandResult<ExtensionConnectionStatus> register_native_messaging(AppState& state,
                                                                   const std::string& extension_id);

// "db_lock_poisoned", "missing_home_directory", "missing_desktop_binary"
// (start at login switched on with no quorvel-desktop beside the running
// program; nothing written or stored, switching off still works),
// "invalid_executable_path", a file error, or the store's message (with
// "; autostart rollback failed: " and the rollback's when the file could
// not be put back).
CommandResult<store::DesktopSettings> save_settings(AppState& state,
                                                    const store::DesktopSettings& settings);

}  // namespace quorvel::desktop
