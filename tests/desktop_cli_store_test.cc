// quorvel-invoke and quorvel-scan on a store they cannot open: both end with
// status 1 and say why, after the start-up step's message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::run_program;

struct Case {
  std::string name;
  // Makes the store `db` unusable.
  std::function<void(const fs::path& db)> spoil;
  // What the programs say is wrong with the store `db`.
  std::function<std::string(const fs::path& db)> why;
  bool needs_permissions = false;
};

TEST(CommandLineStore, AStoreThatCannotBeOpenedEndsWithStatus1AndTheReason) {
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& db) { fs::create_directories(db); },
       [](const fs::path& db) { return "unsafe database path: " + db.string() + " is a folder"; }},
      {"a symbolic link",
       [](const fs::path& db) {
         const fs::path target = db.parent_path().parent_path() / "elsewhere.db";
         std::ofstream(target) << "";
         fs::create_symlink(target, db);
       },
       [](const fs::path& db) { return "unsafe database path: " + db.string() + " is a symbolic link"; }},
      {"in a folder that is a symbolic link",
       [](const fs::path& db) {
         const fs::path real = db.parent_path().parent_path() / "real";
         fs::rename(db.parent_path(), real);
         fs::create_directory_symlink(real, db.parent_path());
       },
       [](const fs::path& db) {
         return "unsafe source path: " + db.parent_path().string() +
                " is a symbolic link; the store is opened only through folders that are not "
                "symbolic links: set QUORVEL_DATA_DIR to put it elsewhere, naming the real folder";
       }},
      {"in a folder this user cannot write",
       [](const fs::path& db) {
         fs::permissions(db.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       [](const fs::path& db) {
         return "Permission denied: the folder " + db.parent_path().string() + " is not writable";
       },
       true},
      {"not a store",
       [](const fs::path& db) {
         std::ofstream(db) << std::string(4096, 'Z');
         fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write);
       },
       [](const fs::path& db) { return "file is not a database: " + db.string() + " is not a Quorvel store"; }},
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
    const std::string report = "open Quorvel local SQLite: " + c.why(db) + "\n";

    const ProgramRun invoke = run_program("quorvel-invoke", {"get_bootstrap_state"});
    EXPECT_EQ(invoke.code, 1);
    EXPECT_EQ(invoke.err, report);
    EXPECT_EQ(invoke.out, "");
    const ProgramRun scan = run_program("quorvel-scan", {"--enable", "all"});
    EXPECT_EQ(scan.code, 1);
    EXPECT_EQ(scan.err, "quorvel-scan: " + report);
    EXPECT_EQ(scan.out, "");
    fs::permissions(db.parent_path(), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace quorvel
