// The context server's read-only handle on the live store and its windowed reads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/safe_open.h"
#include "file_test_util.h"
#include "handoff/pack.h"
#include "store/db.h"
#include "store/ids.h"
#include "store/ingest.h"
#include "store/message_window.h"
#include "store_test_util.h"
#include "test_util.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

using testing::conversation;
using testing::read_file;

// Stores `c` as a scan of its own file would.
void store(QuorvelDb& db, const IngestConversation& c) {
  // Builds the file record from c's source id and a path made from its external id, so
  // conversations with different external ids are stored as different files; the other fields are
  // fixed values shared by every call.
  auto s = db.import_file({c.source_id, "/f/" + c.external_id, 1, 1, "c", "m"}, {c}, {});
  // ASSERT inside a void helper only returns from this helper, so the calling test goes on after a
  // failure; the message carries the store's full error text.
  ASSERT_TRUE(s.has_value()) << s.error().full();
}

// Each test starts with a fresh temporary folder, TMPDIR pointed at tmp_, a read-write handle on
// data/quorvel.db, and one Codex conversation "c1" titled "Parser rewrite" with two messages.
// Tests that need the file closed, reopened or handed to another process call writer_.reset()
// first.
class LiveStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // tmp_ must exist before anything may place temporary files under TMPDIR; several tests later
    // require it to be empty, which shows the reader created no temporary files.
    fs::create_directories(tmp_);
    auto db = QuorvelDb::open_read_write(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    // Held in an optional so a test can close the writer with reset() and leave the store files to
    // the reader.
    writer_.emplace(std::move(*db));
    store(*writer_, conversation(SourceId::kCodex, "c1", "Parser rewrite",
                                 {{"user", "rewrite the parser", 1}, {"assistant", "done", 2}}));
  }

  int64_t conversations(QuorvelDb& db) {
    // Yields -1 when the query fails, so a failed read never matches an expected count.
    return db.conn().query_i64("SELECT count(*) FROM conversations").value_or(-1);
  }

  // Members are initialized in declaration order: dir_ first, then the paths derived from it.
  // tmpdir_ comes after tmp_, so the string it is given already exists.
  base::TempDir dir_ = testing::make_temp_dir();
  fs::path tmp_ = dir_.path() / "tmp";
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  fs::path data_ = dir_.path() / "data";
  fs::path db_path_ = data_ / "quorvel.db";
  std::optional<QuorvelDb> writer_;
};

TEST_F(LiveStore, ReadsTheStoreInPlaceAndLeavesItAlone) {
  // With automatic checkpoints off, the next commit stays in the -wal file. The reader can then
  // find "Only in the log" only by reading the log.
  ASSERT_TRUE(writer_->conn().exec("PRAGMA wal_autocheckpoint=0").has_value());
  IngestConversation newest = conversation(SourceId::kCursor, "u1", "Only in the log",
                                            {{"user", "still in the write-ahead log", 1}});
  // 6000 is later than the fixture's message times of 1 and 2. This makes the conversation the
  // newest, which the first entry of the recent list checks.
  newest.last_message_at = 6000;
  store(*writer_, newest);
  ASSERT_GT(fs::file_size(db_path_.string() + "-wal"), 0u);
  // Byte copies taken before the read-only handle exists. They are compared after the handle's
  // scope ends to show it changed neither the database nor the log.
  const std::string db_before = read_file(db_path_), wal_before = read_file(db_path_.string() + "-wal");
  {
    auto db = QuorvelDb::open_read_only(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    EXPECT_EQ(db->path(), db_path_);
    // Empty query, no filters, limit 5: the list should hold both conversations, the fixture's and
    // the one only in the log.
    auto recent = db->list_recent_filtered("", std::nullopt, std::nullopt, 5);
    ASSERT_TRUE(recent.has_value());
    ASSERT_EQ(recent->size(), 2u);
    EXPECT_EQ((*recent)[0].title, "Only in the log");
    auto hits = db->search_conversations("parser", std::nullopt, std::nullopt, 4);
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(hits->size(), 1u);
    for (const char* write : {"DELETE FROM conversations", "INSERT INTO settings VALUES('k','1',1)",
                              "CREATE TABLE t(x)", "PRAGMA user_version=7", "COMMIT; DELETE FROM settings"}) {
      EXPECT_FALSE(db->conn().exec(write).has_value()) << write;
    }
  }
  EXPECT_EQ(read_file(db_path_), db_before);
  EXPECT_EQ(read_file(db_path_.string() + "-wal"), wal_before);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A writer commits numbered batches of conversations, one transaction each,
// and checkpoints now and then, while handles are opened and read: every
// read sees the batches 0..n-1 complete and nothing of the others, and all
// reads of one handle see the same n.
TEST_F(LiveStore, EveryReadSeesAPrefixOfTheCommittedBatches) {
  // Each batch is one file of 4 conversations with 2 messages each. The checks below rely on rows
  // = batches × 4 and messages = rows × 2.
  constexpr int kPerBatch = 4;
  std::atomic<int> committed = 0;
  std::atomic<bool> stop = false, writing = true;
  auto write_batches = [&] {
    auto db = QuorvelDb::open_read_write(db_path_);
    ASSERT_TRUE(db.has_value());
    // stop ends the loop once the reader is done; the 100000 bound keeps it finite otherwise.
    for (int batch = 0; !stop && batch < 100000; ++batch) {
      std::vector<IngestConversation> file;
      for (int k = 0; k < kPerBatch; ++k) {
        // External ids have the form "b<batch>-<k>", so the query can parse the batch number back
        // out of each row.
        file.push_back(conversation(SourceId::kClaudeCode, fmt::format("b{}-{}", batch, k), "Batch",
                                    {{"user", std::string(2000, static_cast<char>('a' + k)), 1},
                                     {"assistant", "ok", 2}}));
      }
      auto s = db->import_file({SourceId::kClaudeCode, fmt::format("/f/b{}", batch), 1, 1, "c", "m"}, file, {});
      ASSERT_TRUE(s.has_value()) << s.error().full();
      // Set only after import_file has returned successfully, so committed never counts a batch
      // that is not yet committed.
      committed = batch + 1;
      // Checkpoints copy committed pages into the database file in place.
      if (batch % 7 == 6) (void)db->conn().exec("PRAGMA wal_checkpoint(PASSIVE)");
    }
  };
  // writing turns false however write_batches ends, including a failed ASSERT that returns from
  // the lambda. The reader's wait loop therefore cannot spin forever.
  std::thread writer([&] {
    write_batches();
    writing = false;
  });
  // All four figures come from one statement, and so from one read snapshot. They are: rows with a
  // 'b' id; distinct prefixes up to the '-', e.g. "b12-"; messages of those rows; and the highest
  // batch number, or -1 if there are none. For "b12-3", instr gives 4, and substr(id, 2, 2) yields
  // "12". The fixture's "c1" is not counted.
  const char* kBatches =
      "SELECT count(*), count(DISTINCT substr(external_id, 1, instr(external_id, '-'))),"
      " (SELECT count(*) FROM messages m JOIN conversations c ON c.id = m.conversation_id"
      "  WHERE c.external_id LIKE 'b%'),"
      " coalesce(max(CAST(substr(external_id, 2, instr(external_id, '-') - 2) AS INTEGER)), -1)"
      " FROM conversations WHERE external_id LIKE 'b%'";
  auto read_batches = [&](QuorvelDb& db) {
    auto stmt = db.conn().prepare(kBatches);
    EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
    std::array<int64_t, 4> v{};
    // A column that cannot be read becomes -2, which fails the equalities the caller checks.
    for (int i = 0; i < 4; ++i) v[static_cast<size_t>(i)] = stmt->column_i64(i).value_or(-2);
    return v;
  };
  int64_t last_seen = 0;
  for (int round = 0; round < 40; ++round) {
    auto db = QuorvelDb::open_read_only(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    // batches == highest + 1 shows there is no gap in 0..highest. rows == batches × 4 shows no
    // batch is half visible. messages == rows × 2 shows each conversation has both of its
    // messages.
    auto [rows, batches, messages, highest] = read_batches(*db);
    EXPECT_EQ(batches, highest + 1);
    EXPECT_EQ(rows, batches * kPerBatch);
    EXPECT_EQ(messages, rows * 2);
    // A later handle must see at least as many batches as an earlier one.
    EXPECT_GE(batches, last_seen);
    last_seen = batches;
    // The writer goes on; the handle keeps seeing what it began with.
    const int target = committed + 2;
    while (committed < target && writing) std::this_thread::yield();
    // The wait ends two commits past the value read, or when the writer stops. This second read on
    // the same handle therefore usually comes after commits it must not see.
    EXPECT_EQ(read_batches(*db)[0], rows);
  }
  stop = true;
  writer.join();
  // More than 10 batches seen shows the reads overlapped real progress by the writer.
  EXPECT_GT(last_seen, 10);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(LiveStore, OldStoresAreReadThroughTheView) {
  // A store from before the column (and the index that names it).
  ASSERT_TRUE(writer_->conn()
                  .exec("DROP INDEX idx_conv_live_source;"
                        "ALTER TABLE conversations DROP COLUMN upstream_deleted")
                  .has_value());
  // The writer is closed so the read-only handle is the only one on the altered store.
  writer_.reset();
  auto db = QuorvelDb::open_read_only(db_path_);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  auto recent = db->list_recent_filtered("", std::nullopt, std::nullopt, 5);
  ASSERT_TRUE(recent.has_value()) << recent.error().full();
  ASSERT_EQ(recent->size(), 1u);
  auto hits = db->search_conversations("parser", std::nullopt, std::nullopt, 4);
  ASSERT_TRUE(hits.has_value()) << hits.error().full();
  EXPECT_EQ(hits->size(), 1u);
  // The outer result reports failure. The inner optional is empty when the conversation is not
  // found. 2048 is the budget.
  auto pack = handoff::pack::read_context_pack(*db, stable_conversation_id(SourceId::kCodex, "c1"),
                                               std::nullopt, ReleaseLocale::kEn, 2048);
  ASSERT_TRUE(pack.has_value()) << pack.error().full();
  ASSERT_TRUE(pack->has_value());
  EXPECT_NE((*pack)->find("rewrite the parser"), std::string::npos);
}

TEST_F(LiveStore, OpensAStoreWithoutLogAndPathsWithUriCharacters) {
  // Closing the writer first means removing -wal and -shm leaves a complete database file.
  writer_.reset();
  // A store closed cleanly has everything in the database file.
  fs::remove(db_path_.string() + "-wal");
  fs::remove(db_path_.string() + "-shm");
  {
    auto db = QuorvelDb::open_read_only(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    EXPECT_EQ(conversations(*db), 1);
  }
  // '?', '#' and '%41' have meaning inside a URI, and 'é' is not ASCII. The reader must open
  // exactly this file.
  const fs::path odd = dir_.path() / "we?ird #dir %41 é" / "quorvel.db";
  {
    auto db = QuorvelDb::open_read_write(odd);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    store(*db, conversation(SourceId::kCursor, "u1", "Odd path", {{"user", "hello", 1}}));
  }
  auto db = QuorvelDb::open_read_only(odd);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  EXPECT_EQ(conversations(*db), 1);
}

// The store's folder is read-only to the reader (the test drops to an
// unprivileged user when it runs as root, for whom every folder is writable).
TEST_F(LiveStore, OpensAStoreInAReadOnlyFolder) {
  writer_.reset();
  {
    auto db = QuorvelDb::open_read_write(db_path_);  // leaves -wal and -shm behind
    ASSERT_TRUE(db.has_value());
  }
  // As root, ownership moves to kNobody. The child then owns the files after dropping privileges,
  // so the folder's permission bits apply to it.
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    for (const fs::path& p : {dir_.path(), data_, db_path_, fs::path(db_path_.string() + "-wal"),
                              fs::path(db_path_.string() + "-shm")}) {
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
  }
  // With the folder set to read and search only, nothing can be created beside the store.
  fs::permissions(data_, fs::perms::owner_read | fs::perms::owner_exec);
  pid_t child = ::fork();
  if (child == 0) {
    // setgid comes before setuid because once setuid drops root, the group can no longer be
    // changed. Exit codes: 3 means the drop failed, 1 the open failed, 2 the count was wrong, 0
    // success.
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    auto db = QuorvelDb::open_read_only(db_path_);
    ::_exit(!db ? 1 : conversations(*db) == 1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Permissions are restored before the asserts, since a failing ASSERT returns early and the
  // folder must stay removable.
  fs::permissions(data_, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LiveStore, RefusesUnsafeStoreFiles) {
  writer_.reset();
  const fs::path other = data_ / "other.db";
  {
    auto db = QuorvelDb::open_read_write(other);
    ASSERT_TRUE(db.has_value());
  }
  const fs::path wal = db_path_.string() + "-wal", shm = db_path_.string() + "-shm";
  // An empty error means the check is errnum == ELOOP instead of a message match.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the message, or empty for a system error
  } cases[] = {
      {"symbolic link", [&] { fs::rename(db_path_, data_ / "real.db"); fs::create_symlink("real.db", db_path_); }, ""},
      {"hard link", [&] { fs::create_hard_link(db_path_, data_ / "second.db"); }, "unsafe database path"},
      {"named pipe", [&] { fs::remove(db_path_); ASSERT_EQ(::mkfifo(db_path_.c_str(), 0600), 0); },
       "unsafe database path"},
      {"folder", [&] { fs::remove(db_path_); fs::create_directory(db_path_); }, "unsafe database path"},
      {"log a symbolic link", [&] { fs::remove(wal); fs::create_symlink(other.string() + "-wal", wal); }, ""},
      {"shared memory a named pipe", [&] { fs::remove(shm); ASSERT_EQ(::mkfifo(shm.c_str(), 0600), 0); },
       "unsafe database path"},
      {"folder a symbolic link", [&] { fs::rename(data_, dir_.path() / "real"); fs::create_directory_symlink("real", data_); },
       "unsafe database path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing "real" as well undoes the folder rename done by the last case. real.db and
    // second.db live inside data_ and go with it.
    fs::remove_all(data_);
    fs::remove_all(dir_.path() / "real");
    {
      // other.db gives the symbolic-link cases a real target in the same folder.
      auto db = QuorvelDb::open_read_write(db_path_);
      ASSERT_TRUE(db.has_value());
      auto o = QuorvelDb::open_read_write(other);
      ASSERT_TRUE(o.has_value());
    }
    // arrange alters exactly one file or folder before the read-only open, which must then fail.
    c.arrange();
    auto db = QuorvelDb::open_read_only(db_path_);
    ASSERT_FALSE(db.has_value());
    if (c.error.empty()) {
      EXPECT_EQ(db.error().errnum(), ELOOP) << db.error().full();
    } else {
      EXPECT_EQ(db.error().message(), c.error) << db.error().full();
    }
  }
}

TEST_F(LiveStore, RefusesAFileSwappedBetweenCheckAndOpen) {
  const fs::path other = data_ / "other.db";
  {
    auto db = QuorvelDb::open_read_write(other);
    ASSERT_TRUE(db.has_value());
  }
  // The rename runs between the reader's checks and its open. The file actually opened is then not
  // the one that was checked, and the open must fail with kStoreReplaced.
  ReadOnlyOpenHooks swap{.before_open = [&] { fs::rename(other, db_path_); }};
  auto db = QuorvelDb::open_read_only(db_path_, StoreNamedBy::kDataDir, swap);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), kStoreReplaced);
}

TEST_F(LiveStore, MissingAndForeignFiles) {
  EXPECT_EQ(QuorvelDb::open_read_only(data_ / "absent.db").error().errnum(), ENOENT);
  const fs::path garbage = data_ / "garbage.db";
  // 4096 bytes of 'g' are no database, so the open fails.
  std::ofstream(garbage) << std::string(4096, 'g');
  EXPECT_FALSE(QuorvelDb::open_read_only(garbage).has_value());
  // A database that is no store opens; its reads then fail.
  const fs::path other = data_ / "other.db";
  {
    // Made without the store's code: a valid database whose conversations table lacks the store's
    // columns. The open succeeds, but listing fails.
    auto conn =
        base::sql::Connection::open(other.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn->exec("CREATE TABLE conversations(x); INSERT INTO conversations VALUES(1)").has_value());
  }
  auto db = QuorvelDb::open_read_only(other);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  EXPECT_FALSE(db->list_recent_filtered("", std::nullopt, std::nullopt, 5).has_value());
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// message_window returns the byte range to read and whether it was cut. Tail case: 100000 − 8324 =
// 91676. A size of 8324 fits the window exactly, so it is not cut; 8325 is one byte over, so the
// offset is 1. Head windows keep offset 0.
TEST(MessageWindow, SizesFollowTheBudget) {
  struct Case {
    uint64_t size, budget;
    bool current;
    WindowMode mode;
    ByteWindow want;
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
    auto w = message_window(c.size, c.budget, c.current, c.mode);
    // The size and budget streamed with the failure identify which case went wrong.
    EXPECT_EQ(w.offset, c.want.offset) << c.size << "/" << c.budget;
    EXPECT_EQ(w.length, c.want.length) << c.size << "/" << c.budget;
    EXPECT_EQ(w.cut, c.want.cut) << c.size << "/" << c.budget;
  }
}

// When cut is set, repair trims a broken character at the cut edge and a partial "[REDACTED:"
// placeholder. Invalid UTF-8 anywhere else is an error. The cases show that a leading fragment
// ending in ']' with no space in it is dropped, while "word x]" is kept. A too-long run of
// continuation bytes is rejected. Without cut, nothing is trimmed, but the bytes must still be
// valid.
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
    auto got = repair_window(c.bytes, c.mode, c.cut);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.bytes;
      EXPECT_EQ(*got, *c.want) << c.bytes;
    } else {
      ASSERT_FALSE(got.has_value()) << c.bytes;
      // Every rejected case reports this exact message.
      EXPECT_EQ(got.error().message(), "invalid UTF-8 in stored message");
    }
  }
}

}  // namespace
}  // namespace quorvel::store
