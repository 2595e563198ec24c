// Start-up of the desktop application up to its window: the order of the
// steps, the fatal stops, and the refresh of the sources' status.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "shell_startup.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;

// Answers "installed" for the applications named, and records every ask.
class FakePlatform final : public DesktopPlatform {
 public:
  // asked points at a vector owned by the test fixture, which must outlive this platform.
  FakePlatform(std::vector<std::string> installed, std::vector<std::string>* asked)
      : installed_(std::move(installed)), asked_(asked) {}
  bool app_installed(const AppIdentity& app) override {
    // The first executable name stands for the application, both in the record and in the lookup.
    const std::string name(app.executables.front());
    asked_->push_back(name);
    return std::ranges::find(installed_, name) != installed_.end();
  }
  // These actions always fail. None of these tests needs them to succeed.
  bool open_app(const AppIdentity&) override { return false; }
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }

 private:
  std::vector<std::string> installed_;
  std::vector<std::string>* asked_;
};

class StartupTest : public ::testing::Test {
 protected:
  // Points each client's config folder and HOME into the temporary folder, so start-up reads and
  // writes nothing outside it.
  StartupTest()
      : codex_home_("CODEX_HOME", (tmp_.path() / "codex").c_str()),
        claude_home_("CLAUDE_CONFIG_DIR", (tmp_.path() / "claude").c_str()),
        cursor_home_("CURSOR_HOME", (tmp_.path() / "cursor").c_str()),
        home_("HOME", (tmp_.path() / "home").c_str()) {}

  // Start-up on the temporary folder; `steps` records what ran.
  StartupSystem system(std::vector<std::string> installed = {}) {
    // Each hook records its name in steps_ before it answers, so a test can compare the order in
    // which start_desktop calls them. sibling_binary returns the bare name, which lets a test
    // check the binary paths directly.
    return StartupSystem{
        .data_dir = [this]() -> Result<fs::path> {
          steps_.push_back("data_dir");
          return data_dir();
        },
        .db_path = [this]() -> Result<fs::path> {
          steps_.push_back("db_path");
          return db_path();
        },
        .platform = [this, installed]() -> std::unique_ptr<DesktopPlatform> {
          steps_.push_back("platform");
          return std::make_unique<FakePlatform>(installed, &asked_);
        },
        .sibling_binary = [this](std::string_view name) {
          steps_.push_back("sibling " + std::string(name));
          return fs::path(name);
        },
    };
  }

  fs::path data_dir() const { return tmp_.path() / "data"; }
  fs::path db_path() const { return data_dir() / "quorvel.db"; }

  // On failure this records a test failure and returns an empty list, so the caller's index checks
  // fail rather than crash on a missing value.
  std::vector<store::AppSourceInfo> sources(AppState& state) {
    auto db = state.db();
    EXPECT_TRUE(db);
    auto list = (**db).list_sources_filtered();
    EXPECT_TRUE(list) << list.error().full();
    return list.value_or(std::vector<store::AppSourceInfo>{});
  }

  // tmp_ is declared before the ScopedEnv members and is therefore built first. The constructor
  // needs this, because it calls tmp_.path() to build them.
  base::TempDir tmp_ = testing::make_temp_dir();
  testing::ScopedEnv codex_home_, claude_home_, cursor_home_, home_;
  std::vector<std::string> steps_, asked_;
};

TEST_F(StartupTest, BuildsTheStateInOrder) {
  auto state = start_desktop(system());
  ASSERT_TRUE(state) << state.error().report();
  // The order is the data directory, the store path, the three sibling binaries, and the platform
  // last.
  EXPECT_EQ(steps_, (std::vector<std::string>{"data_dir", "db_path", "sibling quorvel-mcp",
                                              "sibling quorvel-nmh", "sibling quorvel-desktop", "platform"}));
  const AppPaths& paths = (*state)->paths;
  EXPECT_EQ(paths.data_dir, data_dir());
  EXPECT_EQ(paths.mcp_binary, "quorvel-mcp");
  EXPECT_EQ(paths.nmh_binary, "quorvel-nmh");
  EXPECT_EQ(paths.desktop_binary, "quorvel-desktop");
  // The Codex config path follows CODEX_HOME, which the fixture set.
  EXPECT_EQ(paths.client_config_paths.codex_config, tmp_.path() / "codex/config.toml");
  EXPECT_EQ(paths.client_config_paths.backup_dir, data_dir() / "mcp-backups");
  // Start-up creates the store readable and writable by its owner only.
  EXPECT_EQ(mode_of(db_path()), 0600u);
  // Refinement jobs start at generation 0 and inactive, and there are no prepared routes yet.
  auto jobs = (*state)->refinement_jobs.lock();
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)->generation, 0u);
  EXPECT_FALSE((*jobs)->active);
  EXPECT_TRUE((**(*state)->prepared_routes.lock()).empty());
}

TEST_F(StartupTest, RefreshWritesInstallAndMcpStateAndNothingElse) {
  // A store that already knows a few things about its sources.
  {
    // The store is seeded before start-up: Codex disabled, Cursor marked configured with a scan
    // time and error code, and Workbuddy marked installed and configured. The block closes the
    // store before start-up opens it again.
    auto db = store::QuorvelDb::open_read_write(db_path());
    ASSERT_TRUE(db) << db.error().full();
    ASSERT_TRUE(db->set_source_enabled(store::SourceId::kCodex, false));
    ASSERT_TRUE(db->update_source_runtime_status(
        store::SourceId::kCursor, {.install_detected = false, .mcp_configured = true,
                                   .last_scan_at = 1234, .last_error_code = std::optional<std::string>("x"),
                                   .last_scan_note = {}}));
    store::SourceRuntimeStatus workbuddy;
    workbuddy.install_detected = true;
    workbuddy.mcp_configured = true;
    ASSERT_TRUE(db->update_source_runtime_status(store::SourceId::kWorkbuddy, workbuddy));
  }
  // Codex holds the entry, for a server that exists, in a file others can read.
  const auto paths = clients::mcp_config::ClientConfigPaths::from_env(data_dir());
  const fs::path server = tmp_.path() / "bin" / "quorvel-mcp";
  testing::write_file(server, "#!/bin/sh\n", 0755);
  ASSERT_TRUE(
      clients::mcp_config::configure_mcp(store::SourceId::kCodex, server, paths).configured);
  fs::permissions(paths.codex_config, static_cast<fs::perms>(0644));
  const std::string codex_text = read_file(paths.codex_config);

  auto state = start_desktop(system({"cursor", "dsh"}));
  ASSERT_TRUE(state) << state.error().report();

  // The platform is asked about each local application once, in this order. Web chat services are
  // never asked.
  EXPECT_EQ(asked_, (std::vector<std::string>{"codex", "claude-desktop", "antigravity", "cursor",
                                              "workbuddy", "dsh", "grok-bot", "doubao"}))
      << "each local application once, in order; web chat services are not asked";
  const auto rows = sources(**state);
  ASSERT_EQ(rows.size(), store::SourceId::kCount);
  for (const auto& row : rows) {
    // Installed means Cursor, DeepseekHarness, or any cloud source. The cloud sources count as
    // installed without being asked.
    const bool installed = row.id == store::SourceId::kCursor ||
                           row.id == store::SourceId::kDeepseekHarness || row.id.is_cloud();
    EXPECT_EQ(row.install_detected, installed) << row.id.as_str();
  }
  EXPECT_TRUE(rows[store::SourceId::kCodex].mcp_configured);
  EXPECT_FALSE(rows[store::SourceId::kCursor].mcp_configured) << "rewritten: no entry in its files";
  EXPECT_TRUE(rows[store::SourceId::kWorkbuddy].mcp_configured) << "never written at start-up";
  // The refresh leaves the enabled flag, the scan time and the error code as they were stored.
  EXPECT_FALSE(rows[store::SourceId::kCodex].enabled);
  EXPECT_EQ(rows[store::SourceId::kCursor].last_scan_at, 1234);
  EXPECT_EQ(rows[store::SourceId::kCursor].last_error_code, "x");

  // Start-up tightens the Codex file back to 0600 but does not change its contents.
  EXPECT_EQ(mode_of(paths.codex_config), 0600u);
  EXPECT_EQ(read_file(paths.codex_config), codex_text);
}

TEST_F(StartupTest, FatalStopsEndStartUpAtTheirStep) {
  // Each case breaks one hook. The report must begin with that step's context and the cause, and
  // end in a newline. steps_ must list only the steps before the failure.
  struct Case {
    const char* name;
    std::function<void(StartupSystem&)> break_it;
    std::string report_prefix;
    std::vector<std::string> steps;
  } cases[] = {
      {"no data directory",
       [](StartupSystem& s) { s.data_dir = [] { return Result<fs::path>(fail("no home")); }; },
       "resolve Quorvel data directory: no home\n", {}},
      {"no store path",
       [](StartupSystem& s) { s.db_path = [] { return Result<fs::path>(fail("no home")); }; },
       "resolve Quorvel db path: no home\n", {"data_dir"}},
      {"a symbolic link as the store",
       [this](StartupSystem&) {
         fs::create_directories(data_dir());
         testing::write_file(tmp_.path() / "real.db", "");
         fs::create_symlink(tmp_.path() / "real.db", db_path());
       },
       "open Quorvel local SQLite: ", {"data_dir", "db_path"}},
  };
  for (auto& c : cases) {
    steps_.clear();
    // Removes the data folder before each case, so the link from the last case does not affect the
    // ones before it on a rerun.
    fs::remove_all(data_dir());
    auto s = system();
    c.break_it(s);
    auto state = start_desktop(s);
    ASSERT_FALSE(state) << c.name;
    EXPECT_TRUE(state.error().report().starts_with(c.report_prefix))
        << c.name << ": " << state.error().report();
    EXPECT_TRUE(state.error().report().ends_with("\n"));
    EXPECT_EQ(steps_, c.steps) << c.name << ": nothing after the failed step runs";
  }
  // No failing case gets as far as building the platform.
  EXPECT_TRUE(asked_.empty());
}

// Another program holds the write lock while Cursor's entry, recorded as
// configured, is gone from its file: start-up does not wait for the lock to
// refresh the status, which keeps its stored value, although the store's
// connection would wait a minute for a write.
TEST_F(StartupTest, TheStatusRefreshNeverWaitsForAnotherProgramsWriteLock) {
  {
    auto db = store::QuorvelDb::open_read_write(db_path());
    ASSERT_TRUE(db) << db.error().full();
    store::SourceRuntimeStatus configured;
    configured.mcp_configured = true;
    ASSERT_TRUE(db->update_source_runtime_status(store::SourceId::kCursor, configured));
  }
  // BEGIN IMMEDIATE takes the write lock and keeps it through start-up until the COMMIT at the
  // end.
  auto holder = store::QuorvelDb::open_read_write(db_path());
  ASSERT_TRUE(holder) << holder.error().full();
  ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE"));

  const auto start = std::chrono::steady_clock::now();
  auto state = start_desktop(system({"cursor"}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(state) << state.error().report();
  EXPECT_LT(took, kWindowLockWait);
  // The refresh uses a shorter lock wait, and afterwards the store's wait must be back to the
  // default.
  EXPECT_EQ((*state)->lock_wait(), store::kDefaultLockWait) << "the refresh gives the wait back";
  const auto rows = sources(**state);
  // Both stored values remain even though Cursor is installed and its file has no entry, so the
  // refresh wrote nothing at all.
  EXPECT_TRUE(rows[store::SourceId::kCursor].mcp_configured);
  EXPECT_FALSE(rows[store::SourceId::kCursor].install_detected);
  ASSERT_TRUE(holder->conn().exec("COMMIT"));
}

// A store whose schema is still to be written, behind another program's
// write lock: start-up stops once its wait has passed, with SQLite's reason.
TEST_F(StartupTest, AStoreToSetUpBehindAWriteLockStopsStartUpOnceTheWaitHasPassed) {
  // Creates the file in WAL mode and takes the write lock before any schema exists. Start-up has
  // to write the schema, so it has to wait for the lock.
  fs::create_directories(data_dir());
  auto holder = base::sql::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(holder) << holder.error().full();
  ASSERT_TRUE(holder->exec("PRAGMA journal_mode = WAL; BEGIN IMMEDIATE"));

  StartupSystem s = system();
  // A short wait keeps the test fast. The time taken must be at least the wait and less than one
  // second beyond it.
  s.lock_wait = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto state = start_desktop(s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().report().starts_with("open Quorvel local SQLite: database is locked"))
      << state.error().report();
  EXPECT_GE(took, s.lock_wait);
  EXPECT_LT(took, s.lock_wait + std::chrono::seconds(1));
  EXPECT_TRUE(asked_.empty());
}

}  // namespace
}  // namespace quorvel::desktop
