/*
 * Implements the setup commands: the bootstrap state, MCP configuration edits, browser
 * native-messaging registration and the settings save. Each body runs inside `run_command`, which
 * turns parse, store and file errors into rejections. Most commands use the shared store through
 * `state.db()`. MCP edits first rewrite the client files with no lock held, then record the
 * outcome without waiting. The extension status combines the stored heartbeat and extension id
 * with an inspection of the browsers' host files.
 */
#include "setup_commands.h"

#include <utility>

#include "base/utf8.h"
#include "clients/autostart.h"
#include "clients/mcp_config.h"
#include "source_status.h"

namespace quorvel::desktop {

using nlohmann::ordered_json;

namespace {

namespace fs = std::filesystem;

// A path that is not valid UTF-8 is repaired rather than refused, so a reply always carries a
// string.
std::string lossy(const fs::path& p) { return base::utf8::repair(p.native()); }

// Records the configured flag the edit ended with when the store is free; a
// broken or busy store, or a failed update, only skips the record. The
// status refresh that follows every change reads the client files again and
// waits for the store: waiting here too would double the wait behind
// another program's write lock.
void record_mcp_configured(AppState& state, store::SourceId source, bool configured) {
  auto db = state.db();
  if (!db) return;
  // While `once` lives the store's lock wait is zero, so another program's write lock makes the
  // update fail at once instead of waiting.
  store::LockWaitScope once(**db, std::chrono::milliseconds::zero());
  store::SourceRuntimeStatus status;
  status.mcp_configured = configured;
  (void)(*db)->update_source_runtime_status(source, status);
}

// Parses the source, runs `edit` on the client files with no lock held,
// then records its outcome.
template <typename Edit>
CommandResult<store::McpConfigureResult> edit_source_mcp(AppState& state, const std::string& source_id, Edit edit) {
  return run_command([&]() -> CommandResult<store::McpConfigureResult> {
    auto source = store::SourceId::from_str(source_id);
    if (!source) return rejected(source.error());
    // The edit returns a result rather than an error, so whatever configured flag it ends with is
    // recorded.
    store::McpConfigureResult result = edit(*source);
    record_mcp_configured(state, *source, result.configured);
    return result;
  });
}

}  // namespace

ordered_json BootstrapState::to_json() const {
  ordered_json out;
  out["sources"] = ordered_json::array();
  for (const auto& s : sources) out["sources"].push_back(s.to_json());
  out["settings"] = settings.to_json();
  out["mcpBinaryPath"] = mcp_binary_path;
  out["extensionStatus"] = extension_status.to_json();
  return out;
}

// Example: with a heartbeat at 1000, a `now_ms` of 1000 + kHeartbeatFreshMs - 1 is recent and one
// more millisecond is not. A stamp in the future gives a negative difference and counts as recent.
bool heartbeat_is_recent(std::optional<int64_t> heartbeat_ms, int64_t now_ms) {
  if (!heartbeat_ms) return false;
  // Wide enough that no stored stamp can overflow the difference.
  return static_cast<__int128>(now_ms) - *heartbeat_ms < kHeartbeatFreshMs;
}

// A failed heartbeat or id read leaves that field empty instead of failing the status. Only the
// saved id, when there is one, is passed to the browser inspection.
ExtensionConnectionStatus build_extension_status(store::QuorvelDb& db, const fs::path& nmh_binary, int64_t now_ms) {
  ExtensionConnectionStatus status;
  status.nmh_binary_path = lossy(nmh_binary);
  if (auto heartbeat = db.get_extension_heartbeat()) status.last_heartbeat_at = *heartbeat;
  if (auto id = db.get_saved_extension_id()) status.extension_id = *id;
  std::vector<std::string> ids;
  if (status.extension_id) ids.push_back(*status.extension_id);
  status.browsers = clients::native_messaging::inspect_browser_hosts(clients::native_messaging::default_browser_dirs(), nmh_binary, ids);
  status.connected_recently = heartbeat_is_recent(status.last_heartbeat_at, now_ms);
  return status;
}

CommandResult<BootstrapState> get_bootstrap_state(AppState& state) {
  return run_command([&]() -> CommandResult<BootstrapState> {
    auto db = state.db();
    if (!db) return rejected(db.error());
    store::QuorvelDb& store = **db;
    // The statuses are refreshed before listing, so the sources reflect the current client files;
    // this refresh may wait up to the state's lock wait.
    refresh_source_statuses(store, state.platform(), state.paths.client_config_paths, state.lock_wait());
    auto sources = store.list_sources_filtered();
    if (!sources) return rejected(sources.error());
    auto settings = store.get_settings();
    if (!settings) return rejected(settings.error());
    // The extension status is built last, while the store reference from `db` is still held.
    return BootstrapState{
        .sources = std::move(*sources),
        .settings = *settings,
        .mcp_binary_path = lossy(state.paths.mcp_binary),
        .extension_status = build_extension_status(store, state.paths.nmh_binary, current_epoch_ms()),
    };
  });
}

CommandResult<store::McpConfigureResult> configure_source_mcp(AppState& state,
                                                              const std::string& source_id) {
  return edit_source_mcp(state, source_id, [&](store::SourceId source) {
    return clients::mcp_config::configure_mcp(source, state.paths.mcp_binary, state.paths.client_config_paths);
  });
}

CommandResult<store::McpConfigureResult> remove_source_mcp(AppState& state,
                                                           const std::string& source_id) {
  return edit_source_mcp(state, source_id, [&](store::SourceId source) {
    return clients::mcp_config::remove_mcp(source, state.paths.client_config_paths);
  });
}

CommandResult<std::string> preview_mcp_config_path(AppState& state, const std::string& source_id) {
  return run_command([&]() -> CommandResult<std::string> {
    auto source = store::SourceId::from_str(source_id);
    if (!source) return rejected(source.error());
    // Only MCP-capable sources have a server file; the others are rejected before any path is
    // computed.
    if (!source->mcp_capable()) return rejected("mcp_not_supported");
    return lossy(clients::mcp_config::server_file(*source, state.paths.client_config_paths));
  });
}

CommandResult<ExtensionConnectionStatus> register_native_messaging(AppState& state,
                                                                   const std::string& extension_id) {
  return run_command([&]() -> CommandResult<ExtensionConnectionStatus> {
    const fs::path& nmh = state.paths.nmh_binary;
    // The browsers' host files are written before the store is touched, so a later store failure
    // leaves them written and the id unsaved.
    auto written =
        clients::native_messaging::register_native_messaging_hosts(clients::native_messaging::default_browser_dirs(), nmh, {extension_id});
    if (!written) return rejected(written.error());
    auto db = state.db();
    if (!db) return rejected(db.error());
    if (auto saved = (*db)->save_extension_id(extension_id); !saved) {
      return rejected(saved.error());
    }
    // The status is built after the save, so its extension id is the one just registered.
    return build_extension_status(**db, nmh, current_epoch_ms());
  });
}

CommandResult<store::DesktopSettings> save_settings(AppState& state,
                                                    const store::DesktopSettings& settings) {
  return run_command([&]() -> CommandResult<store::DesktopSettings> {
    auto db = state.db();
    if (!db) return rejected(db.error());
    // A failure to locate the autostart file rejects the command before anything is written.
    auto file = clients::autostart::autostart_path();
    if (!file) return rejected(file.error());
    // The entry always starts the window, whichever program saves it; a bare
    // name means no quorvel-desktop beside this one, and no entry that runs.
    std::optional<fs::path> executable;
    if (settings.autostart) {
      // Example: a path such as /opt/app/quorvel-desktop passes this check, but a bare
      // "quorvel-desktop" has no parent path and is rejected with kMissingDesktopBinary.
      if (!state.paths.desktop_binary.has_parent_path()) return rejected(kMissingDesktopBinary);
      executable = state.paths.desktop_binary;
    }
    store::QuorvelDb& store = **db;
    // The settings write is passed as a callback, so `save_with_autostart` decides when the store
    // is written relative to the autostart entry.
    auto saved = clients::autostart::save_with_autostart(*file, executable, [&] { return store.save_settings(settings); });
    if (!saved) return rejected(saved.error());
    // The reply is the settings read back from the store, not the input.
    return to_command(store.get_settings());
  });
}

}  // namespace quorvel::desktop
