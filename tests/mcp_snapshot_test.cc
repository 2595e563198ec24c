// The context server's private copy of the store and its windowed reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "bulk_copy_vfs.h"
#include "db.h"
#include "file_test_util.h"
#include "ids.h"
#include "ingest.h"
#include "message_window.h"
#include "safe_open.h"
#include "snapshot.h"
#include "store_test_util.h"
#include "test_util.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using db::WindowMode;

constexpr uint64_t kLimit = 536870912;

using testing::conversation;
using testing::read_file;

// Stores `c` as a scan of its own file would.
void store(QuorvelDb& db, const IngestConversation& c) {
  auto s = db.import_file({c.source_id, "/f/" + c.external_id, 1, 1, "c", "m"}, {c}, {});
  ASSERT_TRUE(s.has_value()) << s.error().full();
}

class StoreCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    auto db = QuorvelDb::open_read_write(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    writer_.emplace(std::move(*db));
    store(*writer_, conversation(SourceId::kCodex, "c1", "Parser rewrite",
                                 {{"user", "rewrite the parser", 1}, {"assistant", "done", 2}}));
  }

  // Entries of the private TMPDIR, where the copies are made.
  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }

  TempDir dir_ = testing::make_temp_dir();
  fs::path tmp_ = dir_.path() / "tmp";
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  fs::path db_path_ = dir_.path() / "data" / "quorvel.db";
  std::optional<QuorvelDb> writer_;
};

TEST_F(StoreCopy, IsPrivateAndGoesWithTheHandle) {
  {
    auto db = QuorvelDb::open_read_only(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    auto dirs = copies();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(dirs[0].filename().string().starts_with("quorvel-sqlite-"));
    struct stat st;
    ASSERT_EQ(::lstat(dirs[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dirs[0])) {
      names.push_back(e.path().filename());
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    // The copy is in rollback-journal mode: no log or shared memory of its own.
    EXPECT_EQ(names, std::vector<std::string>{"db.sqlite"});
    EXPECT_EQ(db->path(), db_path_);
  }
  EXPECT_TRUE(copies().empty());
}

TEST_F(StoreCopy, PathsWithUriCharactersAreCopied) {
  const fs::path odd = dir_.path() / "we?ird #dir %41 é" / "quorvel.db";
  {
    auto db = QuorvelDb::open_read_write(odd);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    store(*db, conversation(SourceId::kCursor, "u1", "Odd path", {{"user", "hello", 1}}));
  }
  auto db = QuorvelDb::open_read_only(odd);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  auto recent = db->list_recent_filtered("", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ((*recent)[0].title, "Odd path");
}

TEST_F(StoreCopy, SeesRowsStillInTheLogAndLeavesTheStoreAlone) {
  ASSERT_TRUE(writer_->conn().exec("PRAGMA wal_autocheckpoint=0").has_value());
  IngestConversation newest = conversation(SourceId::kCursor, "u1", "Only in the log",
                                            {{"user", "still in the write-ahead log", 1}});
  newest.last_message_at = 6000;
  store(*writer_, newest);
  ASSERT_GT(fs::file_size(db_path_.string() + "-wal"), 0u);
  const std::string db_before = read_file(db_path_), wal_before = read_file(db_path_.string() + "-wal");

  auto db = QuorvelDb::open_read_only(db_path_);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  auto recent = db->list_recent_filtered("", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].title, "Only in the log");
  EXPECT_EQ(read_file(db_path_), db_before);
  EXPECT_EQ(read_file(db_path_.string() + "-wal"), wal_before);
  // Writes through the handle are refused.
  EXPECT_FALSE(db->conn().exec("DELETE FROM conversations").has_value());
}

TEST_F(StoreCopy, AConcurrentWriterNeverTearsTheCopy) {
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    auto db = QuorvelDb::open_read_write(db_path_);
    ASSERT_TRUE(db.has_value());
    for (int i = 0; !stop; ++i) {
      store(*db, conversation(SourceId::kClaudeCode, "w" + std::to_string(i), "Writer " + std::to_string(i),
                              {{"user", std::string(3000, static_cast<char>('a' + i % 26)), 1}}));
      // Checkpoints rewrite pages of the database file in place.
      if (i % 5 == 4) (void)db->conn().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  });
  int64_t last_count = 0;
  for (int round = 0; round < 15; ++round) {
    auto db = QuorvelDb::open_read_only(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    auto check = db->conn().prepare("PRAGMA quick_check");
    ASSERT_TRUE(check.has_value());
    ASSERT_TRUE(*check->step());
    EXPECT_EQ(check->column_text(0).value_or(""), "ok");
    auto count = db->conn().query_i64("SELECT count(*) FROM conversations");
    ASSERT_TRUE(count.has_value());
    EXPECT_GE(*count, last_count);
    last_count = *count;
  }
  stop = true;
  writer.join();
  EXPECT_GT(last_count, 1);
  EXPECT_TRUE(copies().empty());
}

TEST(StoreCopyLimit, RefusesStoresOverTheCopyLimit) {
  TempDir dir = testing::make_temp_dir();
  fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  testing::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  // Sparse files: the sizes are checked before anything is read.
  auto sized = [&](const std::string& name, uint64_t size) {
    std::ofstream(dir.path() / name).close();
    fs::resize_file(dir.path() / name, size);
  };
  sized("big.db", kLimit + 1);
  sized("full.db", kLimit);
  sized("full.db-wal", 1);
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {{"big.db", sources::kUnsafeSourcePath}, {"full.db", sources::kSnapshotTooLarge}};
  for (const auto& c : cases) {
    auto db = QuorvelDb::open_read_only(dir.path() / c.name);
    ASSERT_FALSE(db.has_value()) << c.name;
    EXPECT_EQ(db.error().message(), c.error);
  }
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(StoreCopy, FailuresLeaveNoCopyBehind) {
  fs::path garbage = dir_.path() / "data" / "garbage.db";
  std::ofstream(garbage) << std::string(4096, 'g');
  EXPECT_FALSE(QuorvelDb::open_read_only(garbage).has_value());
  EXPECT_EQ(QuorvelDb::open_read_only(dir_.path() / "data" / "absent.db").error().errnum(), ENOENT);
  EXPECT_TRUE(copies().empty());
  // A database that is no store is copied; its reads then fail.
  fs::path other = dir_.path() / "data" / "other.db";
  {
    auto conn = sql::Connection::open(other.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES(1)").has_value());
  }
  {
    auto db = QuorvelDb::open_read_only(other);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    EXPECT_FALSE(db->list_recent_filtered("", std::nullopt, std::nullopt, 5).has_value());
  }
  EXPECT_TRUE(copies().empty());
}

TEST_F(StoreCopy, OldStoresAreReadThroughTheView) {
  // A store from before the column (and the index that names it).
  ASSERT_TRUE(writer_->conn()
                  .exec("DROP INDEX idx_conv_live_source;"
                        "ALTER TABLE conversations DROP COLUMN upstream_deleted")
                  .has_value());
  writer_.reset();
  auto db = QuorvelDb::open_read_only(db_path_);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  auto recent = db->list_recent_filtered("", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(recent.has_value()) << recent.error().full();
  ASSERT_EQ(recent->size(), 1u);
  auto hits = db->search_conversations("parser", std::nullopt, std::nullopt, 4);
  ASSERT_TRUE(hits.has_value()) << hits.error().full();
  EXPECT_EQ(hits->size(), 1u);
  auto pack = db->read_context_pack(db::stable_conversation_id(SourceId::kCodex, "c1"), std::nullopt,
                                    ReleaseLocale::kEn, 2048);
  ASSERT_TRUE(pack.has_value()) << pack.error().full();
  ASSERT_TRUE(pack->has_value());
  EXPECT_NE((*pack)->find("rewrite the parser"), std::string::npos);
}

// Statements through the bulk-copy file system behave as through the
// default one: writes out of order, reads after writes, and a second read
// transaction that sees what another connection committed in between.
TEST(BulkCopyVfs, ConnectionsSeeWhatTheDefaultVfsShows) {
  TempDir dir = testing::make_temp_dir();
  for (const char* mode : {"DELETE", "WAL"}) {
    const fs::path path = dir.path() / (std::string(mode) + ".db");
    auto bulk = sql::Connection::open(sql::bulk_copy_uri(path.string()),
                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI);
    ASSERT_TRUE(bulk.has_value()) << bulk.error().full();
    ASSERT_TRUE(bulk->exec(std::string("PRAGMA journal_mode=") + mode +
                           "; CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                           " INSERT INTO t SELECT i, randomblob(300 + i % 700) FROM n;"
                           "UPDATE t SET v = zeroblob(5000) WHERE k % 7 = 0; DELETE FROM t WHERE k % 11 = 0;")
                    .has_value());
    auto plain = sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(plain.has_value());
    const char* digest = "SELECT count(*) * 1000003 + sum(length(v)) + sum(k) FROM t";
    EXPECT_EQ(bulk->query_i64(digest).value_or(-1), plain->query_i64(digest).value_or(-2)) << mode;
    auto check = plain->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.has_value() && *check->step());
    EXPECT_EQ(check->column_text(0).value_or(""), "ok") << mode;
    check = sql::Statement();
    // Another connection commits (and checkpoints) between two reads of a
    // table small enough to sit whole in the read-ahead.
    ASSERT_TRUE(bulk->exec("CREATE TABLE s(x); INSERT INTO s VALUES(1); DELETE FROM t WHERE k > 10; VACUUM")
                    .has_value());
    EXPECT_EQ(bulk->query_i64("SELECT x FROM s").value_or(-1), 1) << mode;
    ASSERT_TRUE(plain->exec("UPDATE s SET x = 2; PRAGMA wal_checkpoint(TRUNCATE);").has_value());
    EXPECT_EQ(bulk->query_i64("SELECT x FROM s").value_or(-1), 2) << mode;
  }
}

TEST(MessageWindow, SizesFollowTheBudget) {
  struct Case {
    uint64_t size, budget;
    bool current;
    WindowMode mode;
    db::ByteWindow want;
  } cases[] = {
      // A 100,000-character newest message at budget 2048: 8324 bytes from its end.
      {100000, 2048, true, WindowMode::kTail, {91676, 8324, true}},
      {100000, 2048, true, WindowMode::kHead, {0, 8324, true}},
      {1000000, 32000, true, WindowMode::kTail, {1000000 - 128132, 128132, true}},
      {8324, 2048, true, WindowMode::kTail, {0, 8324, false}},
      {8325, 2048, true, WindowMode::kTail, {1, 8324, true}},
      {0, 2048, true, WindowMode::kHead, {0, 0, false}},
      // Stored under an older redaction version: read whole.
      {100000, 2048, false, WindowMode::kTail, {0, 100000, false}},
  };
  for (const auto& c : cases) {
    auto w = db::message_window(c.size, c.budget, c.current, c.mode);
    EXPECT_EQ(w.offset, c.want.offset) << c.size << "/" << c.budget;
    EXPECT_EQ(w.length, c.want.length) << c.size << "/" << c.budget;
    EXPECT_EQ(w.cut, c.want.cut) << c.size << "/" << c.budget;
  }
}

TEST(MessageWindow, RepairsWhatTheCutBroke) {
  struct Case {
    std::string bytes;
    WindowMode mode;
    bool cut;
    std::optional<std::string> want;  // none: invalid UTF-8
  } cases[] = {
      // Tail windows: a character cut at the start, then a placeholder's rest.
      {"\xA9t\xC3\xA9", WindowMode::kTail, true, "t\xC3\xA9"},
      {"\x9F\x98\x80ok", WindowMode::kTail, true, "ok"},
      {"\x80\x80\x80\x80ok", WindowMode::kTail, true, std::nullopt},
      {"D:token] after", WindowMode::kTail, true, " after"},
      {"] after", WindowMode::kTail, true, " after"},
      {"\x80" "ACTED:email]x", WindowMode::kTail, true, "x"},
      {"word] x", WindowMode::kTail, true, " x"},
      {"word x]", WindowMode::kTail, true, "word x]"},
      {"D:token] after", WindowMode::kTail, false, "D:token] after"},
      {"\xA9t", WindowMode::kTail, false, std::nullopt},
      // Head windows: an incomplete character at the end, then a placeholder's start.
      {"abc\xE4\xB8", WindowMode::kHead, true, "abc"},
      {"abc\xF0\x9F\x98", WindowMode::kHead, true, "abc"},
      {"abc\xFF", WindowMode::kHead, true, std::nullopt},
      {"abc\xE0\x80", WindowMode::kHead, true, std::nullopt},
      {"a\xFF" "bc", WindowMode::kHead, true, std::nullopt},
      {"mail [REDACTED:ema", WindowMode::kHead, true, "mail "},
      {"mail [REDACTED:", WindowMode::kHead, true, "mail "},
      {"mail [REDACTED:em\xC3", WindowMode::kHead, true, "mail "},
      {"mail [REDACT", WindowMode::kHead, true, "mail [REDACT"},
      {"a [REDACTED:email] b [REDACTED:tok", WindowMode::kHead, true, "a [REDACTED:email] b "},
      {"a [REDACTED:email]", WindowMode::kHead, true, "a [REDACTED:email]"},
      {"mail [REDACTED:ema", WindowMode::kHead, false, "mail [REDACTED:ema"},
      {"abc\xE4\xB8", WindowMode::kHead, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = db::repair_window(c.bytes, c.mode, c.cut);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.bytes;
      EXPECT_EQ(*got, *c.want) << c.bytes;
    } else {
      ASSERT_FALSE(got.has_value()) << c.bytes;
      EXPECT_EQ(got.error().message(), "invalid UTF-8 in stored message");
    }
  }
}

}  // namespace
}  // namespace quorvel
