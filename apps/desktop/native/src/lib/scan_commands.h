// The scan and source commands.
//
// A scan never works on the shared store connection. `run_scan_now` holds
// the store mutex only to copy the store's path ("db_lock_poisoned" when it
// is broken) and hands it to `scan_local`, which opens a second read-write
// connection for the scan's duration (waiting `store::kDefaultLockWait`
// for another writer's lock), refreshes the 12 sources' status on it
// without waiting (source_status.h), scans every enabled local source and
// closes it. Each source whose scan failed, and each file or folder a scan
// skipped, is written with its cause to standard error, one line each
// ("claude_code: ...", "claude_code: skipped: ..."), since the report's
// warnings leave the cause out.
// Scans are not serialised: several may run at once, each on its own
// connection, while the synchronous commands keep the store.
//
// `toggle_source_inner` parses the slug before any lock ("unknown_source:"
// and the text), stores the flag through `write_off_main_thread`
// ("source_push_only" for switching a push-only target on; nothing changes
// then), scans at once when a local source was switched on (a failed scan
// is returned while the source stays on), and returns the 12 sources as
// listed afterwards.
//
// `scan_now` and `toggle_source` are the commands: plain blocking calls for
// a worker thread that never throw. A failure escaping the body becomes
// "scan_task_failed: " or "toggle_task_failed: " and its description (any
// store guard held then stays broken). Threads of their own (the tray's
// scan item) call `scan_now` rather than the bare body.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "command.h"
#include "store/model.h"

namespace quorvel::desktop {

// The reply of `toggle_source`: all 12 sources after the change.
struct ToggleSourceResult {
  std::vector<store::AppSourceInfo> sources;

  nlohmann::ordered_json to_json() const;  // {"sources": [...]}
};

// Bodies; an unexpected failure escapes them.
CommandResult<store::ScanReport> run_scan_now(AppState& state);
CommandResult<store::ScanReport> scan_local(AppState& state, const std::filesystem::path& db_path);
CommandResult<ToggleSourceResult> toggle_source_inner(AppState& state, std::string_view source_id,
                                                      bool enabled);

// Commands (blocking; run them on a worker).
CommandResult<store::ScanReport> scan_now(AppState& state);
CommandResult<ToggleSourceResult> toggle_source(AppState& state, std::string_view source_id,
                                                bool enabled);

}  // namespace quorvel::desktop
