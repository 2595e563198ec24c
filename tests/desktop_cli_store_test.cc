// quorvel-invoke and quorvel-scan on a store they cannot open: both end with
// status 1 and say why, after the start-up step's message, and for a
// symbolic link how to name the real store. quorvel-invoke behind another
// program's write lock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "store_test_util.h"
#include "test_util.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;

using store::StoreNamedBy;

struct Case {
  std::string name;
  // Makes the store `db` unusable.
  std::function<void(const fs::path& db)> spoil;
  // What the programs say is wrong with the store `db`, named as `named_by`
  // says.
  std::function<std::string(const fs::path& db, StoreNamedBy named_by)> why;
  bool needs_permissions = false;
};

// A store reached through a symbolic link is refused with the way to name
// the real one: the way the program was told where the store is (its data
// folder, or --db). quorvel-invoke knows only the data folder.
TEST(CommandLineStore, AStoreThatCannotBeOpenedEndsWithStatus1AndTheReason) {
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& db) { fs::create_directories(db); },
       [](const fs::path& db, StoreNamedBy) { return "unsafe database path: " + db.string() + " is a folder"; }},
      {"a symbolic link",
       [](const fs::path& db) {
         const fs::path target = db.parent_path().parent_path() / "elsewhere.db";
         std::ofstream(target) << "";
         fs::create_symlink(target, db);
       },
       [](const fs::path& db, StoreNamedBy named_by) {
         return "unsafe database path: " + db.string() + " is a symbolic link; the store is not opened through a " +
                (named_by == StoreNamedBy::kDbOption
                     ? "symbolic link: give --db the real file's path"
                     : "symbolic link: put the store itself in its place, or set QUORVEL_DATA_DIR to the real "
                       "folder that holds it as quorvel.db");
       }},
      {"in a folder that is a symbolic link",
       [](const fs::path& db) {
         const fs::path real = db.parent_path().parent_path() / "real";
         fs::rename(db.parent_path(), real);
         fs::create_directory_symlink(real, db.parent_path());
       },
       [](const fs::path& db, StoreNamedBy named_by) {
         return "unsafe database path: " + db.parent_path().string() +
                " is a symbolic link; the store is opened only through folders that are not symbolic links: " +
                (named_by == StoreNamedBy::kDbOption
                     ? "give --db the store's path through the real folder"
                     : "set QUORVEL_DATA_DIR to put it elsewhere, naming the real folder");
       }},
      {"in a folder this user cannot write",
       [](const fs::path& db) {
         fs::permissions(db.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       [](const fs::path& db, StoreNamedBy) {
         return "Permission denied: the folder " + db.parent_path().string() + " is not writable";
       },
       true},
      {"not a store",
       [](const fs::path& db) {
         std::ofstream(db) << std::string(4096, 'Z');
         fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
       },
       [](const fs::path& db, StoreNamedBy) {
         return "file is not a database: " + db.string() + " is not a Quorvel store";
       }},
  };
  // Root writes into any folder.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && root) continue;
    auto tmp = testing::make_temp_dir();
    const fs::path db = tmp.path() / "data" / "quorvel.db";
    fs::create_directories(db.parent_path());
    c.spoil(db);
    testing::ScopedEnv data("QUORVEL_DATA_DIR", db.parent_path().c_str());
    testing::ScopedEnv home("HOME", tmp.path().c_str());
    auto report = [&](StoreNamedBy named_by) {
      return "open Quorvel local SQLite: " + c.why(db, named_by) + "\n";
    };

    const ProgramRun invoke = run_program("quorvel-invoke", {"get_bootstrap_state"});
    EXPECT_EQ(invoke.code, 1);
    EXPECT_EQ(invoke.err, report(StoreNamedBy::kDataDir));
    EXPECT_EQ(invoke.out, "");
    const ProgramRun scan = run_program("quorvel-scan", {"--enable", "all"});
    EXPECT_EQ(scan.code, 1);
    EXPECT_EQ(scan.err, "quorvel-scan: " + report(StoreNamedBy::kDataDir));
    EXPECT_EQ(scan.out, "");
    const ProgramRun scan_db = run_program("quorvel-scan", {"--db", db.string(), "--enable", "all"});
    EXPECT_EQ(scan_db.code, 1);
    EXPECT_EQ(scan_db.err, "quorvel-scan: " + report(StoreNamedBy::kDbOption));
    EXPECT_EQ(scan_db.out, "");
    fs::permissions(db.parent_path(), fs::perms::owner_all);
  }
}

// Another program holds the write lock while Cursor's entry, recorded as
// configured, is gone from its file. A command that only reads answers at
// once and leaves the status as stored; a command that writes waits, longer
// than the window would, and succeeds once the lock is released; the next
// bootstrap refreshes the status.
TEST(CommandLineStore, BehindAWriteLockReadsAnswerAtOnceAndWritesOutwaitTheWindow) {
  using std::chrono::steady_clock;
  auto tmp = testing::make_temp_dir();
  const fs::path db = tmp.path() / "data" / "quorvel.db";
  testing::ScopedEnv data("QUORVEL_DATA_DIR", db.parent_path().c_str());
  testing::ScopedEnv home("HOME", tmp.path().c_str());
  testing::ScopedEnv cursor_home("CURSOR_HOME", (tmp.path() / "cursor").c_str());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").c_str());
  auto holder = store::QuorvelDb::open_read_write(db);
  ASSERT_TRUE(holder) << holder.error().full();
  store::SourceRuntimeStatus configured;
  configured.mcp_configured = true;
  ASSERT_TRUE(holder->update_source_runtime_status(store::SourceId::kCursor, configured));
  const auto c = testing::conversation(store::SourceId::kCodex, "c1", "Pinned down",
                                       {testing::msg("user", "hello")});
  ASSERT_TRUE(holder->import_file({store::SourceId::kCodex, "/f/c1", 1, 1, "c", "m"}, {c}, {}));
  ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE"));

  auto start = steady_clock::now();
  const ProgramRun listed = run_program("quorvel-invoke", {"list_conversations", R"({"payload":{}})"});
  EXPECT_LT(steady_clock::now() - start, desktop::kWindowLockWait);
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("Pinned down"), std::string::npos) << listed.out;
  auto sources = holder->list_sources_filtered();
  ASSERT_TRUE(sources) << sources.error().full();
  EXPECT_TRUE((*sources)[store::SourceId::kCursor].mcp_configured);

  std::thread release([&] {
    std::this_thread::sleep_for(desktop::kWindowLockWait + std::chrono::seconds(1));
    EXPECT_TRUE(holder->conn().exec("COMMIT"));
  });
  start = steady_clock::now();
  const ProgramRun created = run_program("quorvel-invoke", {"create_task_thread", R"({"title":"Later"})"});
  const auto took = steady_clock::now() - start;
  release.join();
  EXPECT_EQ(created.code, 0) << created.err;
  EXPECT_GT(took, desktop::kWindowLockWait);

  const ProgramRun boot = run_program("quorvel-invoke", {"get_bootstrap_state"});
  ASSERT_EQ(boot.code, 0) << boot.err;
  const auto state = nlohmann::json::parse(boot.out);
  EXPECT_EQ(state["sources"][size_t{store::SourceId::kCursor}]["mcpConfigured"], false);
}

}  // namespace
}  // namespace quorvel
