// The desktop application's one shared state.
//
// AppState is built once at start-up and lives until the process exits;
// every command receives it by reference. Its paths never change after
// start-up and are read without a lock. Three mutexes guard what changes:
//
//   store            `db()`               "db_lock_poisoned"
//   refinement jobs  `refinement_jobs`    "lock_poisoned"
//   prepared routes  `prepared_routes`    "handoff_lock_poisoned"
//
// Lock order: store before prepared routes; refinement jobs before store;
// prepared routes and refinement jobs are never held together. No mutex is
// held while waiting for a worker or a child process, except the store
// during the installed-application checks of handoff preparation and the
// bootstrap refresh. A mutex whose holder failed while holding it stays
// broken (poison_mutex.h).
//
// The store connection waits for another program's write lock as long as
// start-up opened it to wait (`lock_wait`): the window `kWindowLockWait`,
// programs without a window `store::kDefaultLockWait`. Only commands on the
// main thread wait on it while they hold the store mutex; work on other
// threads never does (command.h), so that the main thread never waits
// behind them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "clients/mcp_config.h"
#include "platform.h"
#include "poison_mutex.h"
#include "sources/source_paths.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::desktop {

// Bookkeeping of the one running refinement.
struct RefinementJobs {
  uint64_t generation = 0;
  // The running refinement's cancel flag; none when nothing runs.
  std::shared_ptr<std::atomic<bool>> active;

  // Registers a run with `flag`: sets and drops the flag it replaces and
  // returns the run's generation (refinement_commands.cc).
  uint64_t register_run(std::shared_ptr<std::atomic<bool>> flag);
  // Ends the run of `generation`: "cli_cancelled" when a newer run was
  // registered (whose flag stays), or when the run's flag is gone or set;
  // otherwise takes the flag out.
  Status finish(uint64_t generation);
};

// A handoff prepared and not yet executed, kept under its handoff id.
struct PreparedRoute {
  std::string from_conversation_id;
  std::chrono::steady_clock::time_point created_at;
  bool is_cross_boundary_to_cloud = false;
  bool requires_preview_modal = false;
  store::SourceId from_source = store::SourceId::kCodex;
  store::SourceId target_source = store::SourceId::kCodex;
};

// How long the window's store connection waits for another program's write
// lock before a command fails with "database is locked". The window's
// commands run on its main thread, which neither repaints nor reacts while
// one waits; a desktop marks a window that stays silent for a few seconds as
// not responding.
inline constexpr std::chrono::milliseconds kWindowLockWait{5000};

using PreparedRoutes = std::unordered_map<std::string, PreparedRoute>;
using StoreMutex = PoisonMutex<store::QuorvelDb>;
using StoreGuard = StoreMutex::Guard;

// What start-up fixes for the life of the process; read without a lock.
struct AppPaths {
  std::filesystem::path data_dir;
  sources::SourcePaths source_paths;
  clients::mcp_config::ClientConfigPaths client_config_paths;
  std::filesystem::path mcp_binary;  // quorvel-mcp
  std::filesystem::path nmh_binary;  // quorvel-nmh
  std::filesystem::path desktop_binary;  // quorvel-desktop, which start at login starts
};

class AppState {
 public:
  AppState(store::QuorvelDb db, AppPaths fixed, std::unique_ptr<DesktopPlatform> platform)
      : paths(std::move(fixed)),
        lock_wait_(db.lock_wait()),
        db_(std::make_shared<StoreMutex>(std::move(db), "db_lock_poisoned")),
        platform_(std::move(platform)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The store, held until the guard is released, or "db_lock_poisoned".
  Result<StoreGuard> db() { return db_->lock(); }
  DesktopPlatform& platform() const { return *platform_; }
  // How long this program's store work waits for another program's write
  // lock: the wait the store connection had when the state was built.
  std::chrono::milliseconds lock_wait() const { return lock_wait_; }

  const AppPaths paths;
  PoisonMutex<RefinementJobs> refinement_jobs{RefinementJobs{}, "lock_poisoned"};
  PoisonMutex<PreparedRoutes> prepared_routes{PreparedRoutes{}, "handoff_lock_poisoned"};

 private:
  const std::chrono::milliseconds lock_wait_;
  std::shared_ptr<StoreMutex> db_;
  std::unique_ptr<DesktopPlatform> platform_;
};

}  // namespace quorvel::desktop
