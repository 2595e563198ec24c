/*
 * Opens the store and builds the application state from the hooks in `StartupSystem`, so tests can
 * swap any of them. `start_desktop` checks each fallible step in turn and returns a `FatalStop`
 * that names the step. It then fills `AppPaths`, refreshes the statuses once without waiting, and
 * moves the store, the paths and the platform into the new `AppState`.
 */
#include "shell_startup.h"

#include <utility>

#include "platform_exe.h"
#include "source_status.h"

namespace quorvel::desktop {

namespace fs = std::filesystem;

std::string FatalStop::report() const { return step + ": " + error.full() + "\n"; }

// Each lambda calls the live function only when start-up invokes it, not when `real` builds the
// struct, so the environment is read during `start_desktop`.
StartupSystem StartupSystem::real(std::chrono::milliseconds lock_wait) {
  return StartupSystem{
      .data_dir = [] { return store::default_data_dir(); },
      .db_path = [] { return store::default_db_path(); },
      .platform = [] { return make_system_platform(DesktopEnv::from_process()); },
      .sibling_binary = [](std::string_view name) { return resolve_sibling_binary(name); },
      .lock_wait = lock_wait,
  };
}

std::expected<std::unique_ptr<AppState>, FatalStop> start_desktop(const StartupSystem& system) {
  auto data_dir = system.data_dir();
  // `db_path` is asked only after the data folder resolves, so a data folder failure never reaches
  // it.
  if (!data_dir) return std::unexpected(FatalStop{"resolve Quorvel data directory", data_dir.error()});
  auto db_path = system.db_path();
  if (!db_path) return std::unexpected(FatalStop{"resolve Quorvel db path", db_path.error()});
  // `lock_wait` set here stays the connection's wait for its whole life, including the schema
  // upgrade while opening.
  auto db = store::QuorvelDb::open_read_write(*db_path, system.lock_wait);
  if (!db) return std::unexpected(FatalStop{store::kOpenStoreFailed, db.error()});

  AppPaths paths;
  paths.data_dir = *data_dir;
  // The agents' store roots, read from the environment once.
  paths.source_paths = sources::SourcePaths::from_env();
  paths.client_config_paths = clients::mcp_config::ClientConfigPaths::from_env(*data_dir);
  paths.mcp_binary = system.sibling_binary("quorvel-mcp");
  paths.nmh_binary = system.sibling_binary("quorvel-nmh");
  paths.desktop_binary = system.sibling_binary("quorvel-desktop");

  auto platform = system.platform();
  // A zero wait means a store busy with another program's write never delays start-up; the stored
  // statuses are kept instead.
  refresh_source_statuses(*db, *platform, paths.client_config_paths, std::chrono::milliseconds::zero());
  return std::make_unique<AppState>(std::move(*db), std::move(paths), std::move(platform));
}

}  // namespace quorvel::desktop
