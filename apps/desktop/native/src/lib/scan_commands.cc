#include "scan_commands.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "source_status.h"
#include "sources/source_scan.h"

namespace quorvel::desktop {

using nlohmann::ordered_json;

namespace fs = std::filesystem;

namespace {

// Runs a worker's body; a failure escaping it becomes "{code}: {what}",
// the outcome of a worker that failed unexpectedly.
template <typename F>
auto run_task(std::string_view code, F&& body) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(error_with_cause(code, e.what()));
  } catch (...) {
    return std::unexpected(error_with_cause(code, "unknown failure"));
  }
}

// The path the shared store was opened with, copied under the store mutex.
CommandResult<fs::path> store_path(AppState& state) {
  return with_store(state, [](store::QuorvelDb& db) -> Result<fs::path> { return db.path(); });
}

// Each source whose scan failed and each file or folder a scan skipped,
// with its cause, on standard error: the reply's warnings leave it out.
void say_problems(const store::ScanReport& report) {
  for (const store::SourceScanProblem& problem : report.problems) {
    std::fprintf(stderr, "%s\n", problem.line().c_str());
  }
}

}  // namespace

ordered_json ToggleSourceResult::to_json() const {
  ordered_json list = ordered_json::array();
  for (const store::AppSourceInfo& source : sources) list.push_back(source.to_json());
  return ordered_json{{"sources", std::move(list)}};
}

CommandResult<store::ScanReport> run_scan_now(AppState& state) {
  auto path = store_path(state);
  if (!path) return std::unexpected(std::move(path.error()));
  return scan_local(state, *path);
}

CommandResult<store::ScanReport> scan_local(AppState& state, const fs::path& db_path) {
  // The scan's own connection, closed when it goes out of scope. It waits
  // the long wait of programs without a window, in the window too: it runs
  // off the main thread and holds no mutex the main thread takes, and
  // another scan (the tray's, quorvel-scan's) may hold the write lock while
  // it stores a large file for longer than the window waits.
  auto db = store::QuorvelDb::open_read_write(db_path, store::kDefaultLockWait);
  if (!db) return std::unexpected(command_error(db.error()));
  // The files are what the scan is for: the status refresh never makes it
  // wait.
  refresh_source_statuses(*db, state.platform(), state.paths.client_config_paths,
                          std::chrono::milliseconds::zero());
  auto report = sources::scan_local_sources(*db, state.paths.source_paths);
  if (report) say_problems(*report);
  return to_command(std::move(report));
}

CommandResult<ToggleSourceResult> toggle_source_inner(AppState& state, std::string_view source_id,
                                                      bool enabled) {
  auto source = store::SourceId::from_str(source_id);
  if (!source) return std::unexpected(command_error(source.error()));
  auto switched = write_off_main_thread(
      state, [&](store::QuorvelDb& db) { return db.set_source_enabled(*source, enabled); });
  if (!switched) return std::unexpected(std::move(switched.error()));
  if (enabled && !source->is_cloud()) {
    auto path = store_path(state);
    if (!path) return std::unexpected(std::move(path.error()));
    // Every enabled local source is scanned, not only this one; the report
    // is not part of the reply.
    if (auto report = scan_local(state, *path); !report) {
      return std::unexpected(std::move(report.error()));
    }
  }
  return with_store(state, [](store::QuorvelDb& db) -> Result<ToggleSourceResult> {
    auto sources = db.list_sources_filtered();
    if (!sources) return fail(std::move(sources.error()));
    return ToggleSourceResult{std::move(*sources)};
  });
}

CommandResult<store::ScanReport> scan_now(AppState& state) {
  return run_task("scan_task_failed", [&] { return run_scan_now(state); });
}

CommandResult<ToggleSourceResult> toggle_source(AppState& state, std::string_view source_id,
                                                bool enabled) {
  return run_task("toggle_task_failed",
                  [&] { return toggle_source_inner(state, source_id, enabled); });
}

}  // namespace quorvel::desktop
