/*
 * Tests snapshot_database, which copies a SQLite source database, with its write-ahead log when
 * one exists, into a private quorvel-sqlite- folder under TMPDIR and opens the copy read-only. The
 * fixture points TMPDIR at its own tmp folder, opens src as a directory descriptor passed to every
 * snapshot call, and counts leftover snapshot folders. The cases cover rows that exist only in the
 * log, a database without a log, and refusals for bad headers, hot journals, links, size limits
 * and missing files. They also cover the retry loop, driven by a SnapshotHooks callback that
 * changes the source mid-copy.
 */
#include "sources/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "base/safe_open.h"
#include "source_test_util.h"
#include "test_util.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Copy limit for cases that do not test the limit; the test databases are far smaller.
constexpr uint64_t kLimit = 134217728;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Snapshot folders land in a private TMPDIR, so leftovers can be counted.
    fs::create_directories(tmp_);
    // The member initializers have already created src and opened it, and a failed open stops each
    // test here.
    ASSERT_TRUE(root_fd_.has_value()) << root_fd_.error().full();
  }

  // Opens (creating) a database below the source folder.
  base::sql::Connection open_db(const std::string& name) {
    auto conn = base::sql::Connection::open((dir_.path() / "src" / name).string(),
                                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn.has_value()) << conn.error().full();
    return std::move(*conn);
  }

  Result<std::optional<DatabaseSnapshot>> snapshot(const fs::path& name, uint64_t limit = kLimit,
                                                   const SnapshotHooks& hooks = {}) {
    return snapshot_database(root_fd_->get(), name, limit, hooks);
  }

  // "quorvel-sqlite-" folders in the private TMPDIR.
  size_t leftovers() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp_)) {
      // The bool adds as 0 or 1.
      n += e.path().filename().string().starts_with("quorvel-sqlite-");
    }
    return n;
  }

  fs::path src(const std::string& name) const { return dir_.path() / "src" / name; }

  base::TempDir dir_ = testing::make_temp_dir();
  fs::path tmp_ = dir_.path() / "tmp";
  // ScopedEnv points TMPDIR at tmp_, but the folder itself is only created in SetUp.
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  // Members initialize in declaration order, so src exists before root_fd_ below opens it.
  bool made_src_ = fs::create_directories(dir_.path() / "src");
  Result<base::UniqueFd> root_fd_ = base::open_directory(dir_.path() / "src");
};

// Renders each result row as columns joined by "|" with NULL spelled out, one row per line. A
// failed prepare or step ends the output early instead of aborting the test.
std::string rows(base::sql::Connection& conn, const std::string& query) {
  auto stmt = conn.prepare(query);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().full();
  std::string out;
  while (stmt && stmt->step().value_or(false)) {
    for (int i = 0; i < stmt->column_count(); ++i) {
      auto* text = sqlite3_column_text(stmt->raw(), i);
      out += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    out += "\n";
  }
  return out;
}

TEST_F(SnapshotTest, RowsStillInTheLogAreVisible) {
  // A WorkBuddy-style index written by a live connection that never
  // checkpoints: the last rows exist only in the write-ahead log.
  base::sql::Connection writer = open_db("workbuddy.db");
  // With autocheckpoint off, the inserts stay in the -wal file, as the size check below confirms.
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                          "CREATE TABLE sessions(id TEXT PRIMARY KEY, title TEXT, custom_title TEXT,"
                          " deleted_at INTEGER);"
                          "INSERT INTO sessions VALUES('wb-1','Notes',NULL,NULL);"
                          "INSERT INTO sessions VALUES('wb-2','Plan','My plan',1700000000);"));
  ASSERT_GT(fs::file_size(src("workbuddy.db-wal")), 0u);

  auto snap = snapshot("workbuddy.db");
  ASSERT_TRUE(snap.has_value()) << snap.error().full();
  ASSERT_TRUE(snap->has_value());
  DatabaseSnapshot& s = **snap;
  EXPECT_EQ(rows(s.conn(),
                 "SELECT id, COALESCE(NULLIF(custom_title,''),title,''), deleted_at IS NOT NULL "
                 "FROM sessions ORDER BY id"),
            "wb-1|Notes|0\nwb-2|My plan|1\n");
  // A private folder holding the copy; the copy cannot be written.
  struct stat st;
  ASSERT_EQ(::stat(s.dir().c_str(), &st), 0);
  // Mode 0700 lets only the owner enter the snapshot folder.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(s.dir().filename().string().starts_with("quorvel-sqlite-"));
  EXPECT_EQ(s.dir().parent_path(), tmp_);
  // The log is copied beside the copy as db.sqlite-wal, which is how the logged rows stay visible.
  EXPECT_TRUE(fs::exists(s.dir() / "db.sqlite-wal"));
  EXPECT_FALSE(s.conn().exec("INSERT INTO sessions VALUES('x','y',NULL,NULL)").has_value());
  int defensive = -1, trusted = -1;
  // Passing -1 only queries each setting: defensive mode must be on and trusted schema off on the
  // copy.
  sqlite3_db_config(s.conn().raw(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
  sqlite3_db_config(s.conn().raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
  EXPECT_EQ(defensive, 1);
  EXPECT_EQ(trusted, 0);

  // The source is only read.
  ASSERT_TRUE(writer.exec("INSERT INTO sessions VALUES('wb-3','Later',NULL,NULL)"));
  // The writer can still insert after the snapshot, so the snapshot holds no lock that blocks it.
  EXPECT_EQ(rows(writer, "SELECT count(*) FROM sessions"), "3\n");
  // Destroying the snapshot removes its folder.
  snap->reset();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(SnapshotTest, AntigravityIndexWithoutLog) {
  {
    base::sql::Connection db = open_db("conversation_summaries.db");
    ASSERT_TRUE(db.exec(
        "CREATE TABLE conversation_summaries(conversation_id TEXT, title TEXT, preview TEXT,"
        " last_modified_time TEXT, workspace_uris TEXT, parent_conversation_id TEXT);"
        "INSERT INTO conversation_summaries VALUES('c1','Trip','Plan a trip','2025-04-01T00:00:00Z',"
        "'file:///Users/me/app',NULL);"));
  }
  ASSERT_FALSE(fs::exists(src("conversation_summaries.db-wal")));
  auto snap = snapshot("conversation_summaries.db");
  ASSERT_TRUE(snap.has_value() && snap->has_value()) << snap.error().full();
  EXPECT_EQ(rows((*snap)->conn(), "SELECT conversation_id, workspace_uris FROM conversation_summaries"),
            "c1|file:///Users/me/app\n");
  // Without a source log, the copy has no -wal file either.
  EXPECT_FALSE(fs::exists((*snap)->dir() / "db.sqlite-wal"));
}

TEST_F(SnapshotTest, RefusalsLeaveNothingBehind) {
  {
    base::sql::Connection db = open_db("good.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
  }
  const uint64_t good_size = fs::file_size(src("good.db"));
  // A full-size header that starts with the wrong format text.
  std::string bad_header(100, '\0');
  std::memcpy(bad_header.data(), "SQLite format 2", 15);
  write_file(src("bad-header.db"), bad_header);
  // Shorter than a header, so the read itself fails.
  write_file(src("short.db"), "SQLite for");
  fs::copy_file(src("good.db"), src("journal-zero.db"));
  // A journal starting with zero bytes, or an empty one, is not treated as hot, while a nonzero
  // first byte is.
  write_file(src("journal-zero.db-journal"), std::string(8, '\0'));
  fs::copy_file(src("good.db"), src("journal-empty.db"));
  write_file(src("journal-empty.db-journal"), "");
  fs::copy_file(src("good.db"), src("journal-hot.db"));
  write_file(src("journal-hot.db-journal"), std::string("\x01") + std::string(7, '\0'));
  fs::copy_file(src("good.db"), src("with-log.db"));
  write_file(src("with-log.db-wal"), "x");
  fs::copy_file(src("good.db"), src("linked.db"));
  // A second hard link outside src raises linked.db's link count above one.
  fs::create_hard_link(src("linked.db"), dir_.path() / "elsewhere.db");
  fs::create_symlink(src("good.db"), src("symlink.db"));
  // A directory sits where the shared-memory file would be.
  fs::create_directories(src("shm-dir.db-shm"));
  fs::copy_file(src("good.db"), src("shm-dir.db"));

  struct Case {
    const char* name;
    uint64_t limit;
    std::string_view error;  // empty: a snapshot; "none": no database
  };
  // The limit is inclusive: a file exactly good_size long copies, and one byte less is refused as
  // an unsafe source path. With a log, the database and log must fit together, so the one-byte log
  // needs good_size + 1. Missing files and folders yield no snapshot rather than an error, and a
  // symlink fails at the no-follow open.
  const Case cases[] = {
      {"good.db", kLimit, ""},
      {"good.db", good_size, ""},  // exactly the limit
      {"good.db", good_size - 1, "unsafe source path"},
      {"missing.db", kLimit, "none"},
      {"no-such-folder/x.db", kLimit, "none"},
      {"bad-header.db", kLimit, "invalid SQLite header"},
      {"short.db", kLimit, "failed to fill whole buffer"},
      {"journal-zero.db", kLimit, ""},
      {"journal-empty.db", kLimit, ""},
      {"journal-hot.db", kLimit, "active SQLite rollback journal"},
      {"with-log.db", good_size + 1, ""},
      {"with-log.db", good_size, "SQLite snapshot exceeds copy limit"},
      {"linked.db", kLimit, "unsafe source path"},
      {"symlink.db", kLimit, "Too many levels of symbolic links"},  // the no-follow open
      {"shm-dir.db", kLimit, "unsafe source path"},
  };
  for (const auto& c : cases) {
    auto snap = snapshot(c.name, c.limit);
    // The error message, empty for a snapshot, or "none" when the source is absent.
    std::string got = !snap ? snap.error().message() : *snap ? "" : "none";
    EXPECT_EQ(got, c.error) << c.name << " limit " << c.limit;
    // Drops any snapshot first, since a successful case's folder would otherwise still be counted.
    snap = std::optional<DatabaseSnapshot>();
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

TEST_F(SnapshotTest, ChangingSourceIsRetriedThenRefused) {
  {
    base::sql::Connection db = open_db("busy.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t(x); INSERT INTO t VALUES(1);"));
  }
  auto append = [&](const std::string& name) {
    // Appends 16 zero bytes, so the file's size changes.
    std::ofstream(src(name), std::ios::binary | std::ios::app) << std::string(16, '\0');
  };

  // Written to during every attempt: three attempts, then the error.
  int attempts = 0;
  // The hook runs once per attempt during the copy. Changing the source every time uses up all
  // three attempts, and the error carries EWOULDBLOCK.
  auto snap = snapshot("busy.db", kLimit, {[&] {
                         ++attempts;
                         append("busy.db");
                       }});
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(), "changing SQLite source");
  EXPECT_EQ(snap.error().errnum(), EWOULDBLOCK);
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(leftovers(), 0u);

  // Written to once: the next attempt succeeds.
  attempts = 0;
  // Only the first attempt sees a change, so the second succeeds and the copy holds the original
  // row.
  snap = snapshot("busy.db", kLimit, {[&] {
                    if (attempts++ == 0) append("busy.db");
                  }});
  ASSERT_TRUE(snap.has_value() && snap->has_value()) << snap.error().full();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(rows((*snap)->conn(), "SELECT x FROM t"), "1\n");
  snap = std::optional<DatabaseSnapshot>();

  // A log that appears, a journal that turns hot, a file that is replaced.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view error;
  };
  // Each change runs on every attempt. A growing log or a file swapped by rename ends in the
  // changing-source error, while a hot journal gets its own refusal.
  const Case cases[] = {
      {"log appears or grows", [&] { append("busy.db-wal"); }, "changing SQLite source"},
      {"journal turns hot", [&] { write_file(src("busy.db-journal"), "\x01"); },
       "active SQLite rollback journal"},
      {"file replaced",
       [&] {
         fs::copy_file(src("busy.db"), src("busy.db.new"));
         fs::rename(src("busy.db.new"), src("busy.db"));
       },
       "changing SQLite source"},
  };
  for (const auto& c : cases) {
    // Removing the log and journal from the previous case gives each case the same starting point.
    fs::remove(src("busy.db-wal"));
    fs::remove(src("busy.db-journal"));
    snap = snapshot("busy.db", kLimit, {c.change});
    ASSERT_FALSE(snap.has_value()) << c.name;
    EXPECT_EQ(snap.error().message(), c.error) << c.name;
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::sources
