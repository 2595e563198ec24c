// Start-up of the desktop application, up to its window.
//
// `start_desktop` runs, in order: resolve the data folder and the store
// path, open the store read-write, read the agents' store roots and the
// MCP client configuration paths, locate the companion programs beside the
// executable, refresh the runtime status of the 12 sources, and build the
// one `AppState`. A failure of one of the first three steps stops it with a
// `FatalStop`: the step's message ("resolve Quorvel data directory",
// "resolve Quorvel db path", "open Quorvel local SQLite") and the error;
// nothing after that step runs. The later steps cannot fail; the status
// refresh is `refresh_source_statuses` (source_status.h).
//
// The store's connection waits `StartupSystem::lock_wait` for another
// program's write lock, from the schema's upgrade on: the window gives
// `kWindowLockWait`, quorvel-invoke `store::kDefaultLockWait`. The status
// refresh never waits: with the store busy it keeps the stored values,
// which the bootstrap command refreshes, so that a command that only reads
// never waits for another program's writes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.h"
#include "base/error.h"

namespace quorvel::desktop {

// The exit status of a fatal stop.
inline constexpr int kFatalExitStatus = 101;

struct FatalStop {
  std::string step;
  Error error;

  // "{step}: {error with its causes}" and a line feed.
  std::string report() const;
};

// What start-up asks of the system; tests replace it.
struct StartupSystem {
  std::function<Result<std::filesystem::path>()> data_dir;
  std::function<Result<std::filesystem::path>()> db_path;
  std::function<std::unique_ptr<DesktopPlatform>()> platform;
  std::function<std::filesystem::path(std::string_view)> sibling_binary;
  std::chrono::milliseconds lock_wait = store::kDefaultLockWait;

  // The running system's, with the store's connection waiting `lock_wait`.
  static StartupSystem real(std::chrono::milliseconds lock_wait);
};

std::expected<std::unique_ptr<AppState>, FatalStop> start_desktop(const StartupSystem& system);

}  // namespace quorvel::desktop
