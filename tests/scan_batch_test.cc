#include "sources/scan_batch.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "source_test_util.h"
#include "sources/source_scan.h"
#include "store_test_util.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Codex session files below a root, each one conversation of a question
// and an answer; scanned into a store whose clock does not move, so batches
// commit by their file count alone.
class ScanBatchTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sqlite3_commit_hook(conn().raw(), &ScanBatchTest::count_commit, &commits_);
  }

  fs::path root() const { return dir_.path() / "root"; }

  // Session i: a question (ending in `question_tail`) and an answer (ending
  // in `answer_tail`).
  static std::string session(int i, std::string_view question_tail = "",
                             std::string_view answer_tail = "") {
    return fmt::format(R"({{"type":"session_meta","payload":{{"id":"c{0}"}}}})"
                       "\n"
                       R"({{"type":"response_item","payload":{{"type":"message","role":"user","content":"question {0}{1}"}}}})"
                       "\n"
                       R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":"answer {0}{2}"}}}})"
                       "\n",
                       i, question_tail, answer_tail);
  }

  void write_sessions(int files, int poisoned = -1) {
    for (int i = 0; i < files; ++i) {
      write_file(root() / fmt::format("sessions/{:03}.jsonl", i),
                 session(i, i == poisoned ? " poison" : ""));
    }
  }

  Status scan_root(size_t batch_files = 100) {
    return scan_root(ScanLimits{.batch_files = batch_files});
  }
  Status scan_root(const ScanLimits& limits) {
    commits_ = 0;
    report_ = {};
    return scan(db(), store::SourceId::kCodex, root(), report_, limits);
  }

  // The session files in the order the walk takes them (listing order).
  std::vector<fs::path> listed() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root() / "sessions")) out.push_back(entry.path());
    return out;
  }

  // Stamps, conversations, messages and full-text rows.
  std::string counts() {
    return dump("SELECT (SELECT COUNT(*) FROM source_files), (SELECT COUNT(*) FROM conversations),"
                " (SELECT COUNT(*) FROM messages), (SELECT COUNT(*) FROM conversations_fts)");
  }

  std::string outcome() const {
    return fmt::format("added {} unchanged {} warnings [{}] commits {}", report_.added_or_updated,
                       report_.skipped_unchanged, fmt::join(report_.warnings, ", "), commits_);
  }

  static int count_commit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;
  }

  store::ScanReport report_;
  int commits_ = 0;
};

// The 57th file of a batch of 100 fails after its conversation, messages and
// full-text row were written: it rolls back alone, the other 99 commit in
// the one transaction, and the next scan stores the 57th.
TEST_F(ScanBatchTest, FailedFileRollsBackAloneAndTheBatchCommits) {
  write_sessions(100);
  const std::vector<fs::path> listed = this->listed();
  ASSERT_EQ(listed.size(), 100u);
  exec(fmt::format("CREATE TEMP TRIGGER fail_57th BEFORE INSERT ON source_files"
                   " WHEN NEW.source_path = '{}'"
                   " BEGIN SELECT RAISE(ABORT, 'no room for this stamp'); END",
                   listed[56].string()));
  ASSERT_TRUE(scan_root());
  EXPECT_EQ(outcome(), "added 99 unchanged 0 warnings [codex:skipped_file] commits 1");
  EXPECT_EQ(counts(), "99|99|198|99\n");
  // Files 1-56 and 58-100 are stored, each whole; nothing of the 57th.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM conversations c JOIN source_files f"
                 " ON f.source_path = c.source_path"),
            "99\n");
  EXPECT_EQ(dump(fmt::format("SELECT COUNT(*) FROM conversations WHERE source_path = '{}'",
                             listed[56].string())),
            "0\n");

  exec("DROP TRIGGER fail_57th");
  ASSERT_TRUE(scan_root());
  EXPECT_EQ(outcome(), "added 1 unchanged 99 warnings [] commits 1");
  EXPECT_EQ(counts(), "100|100|200|100\n");

  // Nothing changed: no write, no commit.
  ASSERT_TRUE(scan_root());
  EXPECT_EQ(outcome(), "added 0 unchanged 100 warnings [] commits 0");
}

TEST_F(ScanBatchTest, BatchesCommitByTheirFileCountAndAtTheEnd) {
  write_sessions(25);
  ASSERT_TRUE(scan_root(10));
  EXPECT_EQ(outcome(), "added 25 unchanged 0 warnings [] commits 3");
}

// Before a changed file is read, the open batch commits when it is due or
// the file is large, so the file is read and derived without the lock.
TEST_F(ScanBatchTest, CommitsBeforeAReadWhenDueOrTheFileIsLarge) {
  const struct {
    const char* name;
    int64_t elapsed_ms;
    uint64_t file_bytes;
    bool commits;
  } cases[] = {
      {"neither due nor large", 249, 4095, false},
      {"due by its time", 250, 10, true},
      {"a large file", 0, 4096, true},
  };
  for (const auto& c : cases) {
    ScanBatch batch(db(), report_, 100, 250, 4096);
    ASSERT_TRUE(batch.open());
    ASSERT_TRUE(batch.file_done(Status{}));
    clock_.advance_ms(c.elapsed_ms);
    ASSERT_TRUE(batch.before_read(c.file_bytes));
    EXPECT_EQ(conn().in_transaction(), !c.commits) << c.name;
    ASSERT_TRUE(batch.finish());
  }
  // Without an open batch there is nothing to commit.
  ScanBatch idle(db(), report_, 100, 250, 4096);
  ASSERT_TRUE(idle.before_read(1u << 30));
  EXPECT_FALSE(conn().in_transaction());
}

// A large file in the middle of a batch is derived more slowly than another
// writer waits for the store. The writer is not refused: the batch before
// the file committed (the writer sees its files) and the file's own batch
// takes the lock only once the file is derived. Every file is stored whole.
TEST_F(ScanBatchTest, AWriterIsNotRefusedWhileALargeFileIsDerived) {
  write_sessions(9);
  const fs::path large = listed()[4];
  write_file(large, session(std::stoi(large.stem().string()), "", " " + std::string(8192, 'x')));
  auto writer = store::QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
  ASSERT_TRUE(writer.has_value()) << writer.error().full();
  constexpr int kWriterWaitMs = 50;
  sqlite3_busy_timeout(writer->conn().raw(), kWriterWaitMs);

  int large_derived = 0;
  std::string writer_saw;
  std::vector<std::string> refused;
  db().set_derive_hook([&](const store::IngestConversation& c) {
    if (c.source_path != large.string()) return;
    ++large_derived;
    std::thread write([&] {
      writer_saw = testing::dump_rows(writer->conn(), "SELECT COUNT(*) FROM source_files");
      auto thread = writer->create_task_thread_with_initial("Written during the scan", std::nullopt);
      if (!thread) refused.push_back(thread.error().full());
    });
    // A derivation that takes longer than the writer waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kWriterWaitMs));
    write.join();
  });

  ASSERT_TRUE(scan_root(ScanLimits{.large_file_bytes = 4096}));
  EXPECT_EQ(large_derived, 1);
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_EQ(writer_saw, "4\n");
  EXPECT_EQ(outcome(), "added 9 unchanged 0 warnings [] commits 2");
  EXPECT_EQ(counts(), "9|9|18|9\n");
  EXPECT_EQ(dump("SELECT COUNT(*) FROM task_threads"), "1\n");
}

// A reader looking at the store while files are being written (from inside
// the scan's writes, through a connection of its own) sees whole files
// only, and the scan's progress at every commit.
struct Reader {
  base::sql::Connection conn;
  std::vector<std::string> torn;  // snapshots where the counts disagree
  std::set<int64_t> stamps_seen;
};

void observe(sqlite3_context* context, int, sqlite3_value**) {
  auto* reader = static_cast<Reader*>(sqlite3_user_data(context));
  std::string counts = testing::dump_rows(
      reader->conn,
      "SELECT (SELECT COUNT(*) FROM source_files), (SELECT COUNT(*) FROM conversations),"
      " (SELECT COUNT(*) FROM messages), (SELECT COUNT(*) FROM conversations_fts)");
  int64_t stamps = 0, conversations = 0, messages = 0, fts = 0;
  if (std::sscanf(counts.c_str(), "%ld|%ld|%ld|%ld", &stamps, &conversations, &messages, &fts) !=
          4 ||
      conversations != stamps || messages != 2 * stamps || fts != stamps) {
    reader->torn.push_back(counts);
  }
  reader->stamps_seen.insert(stamps);
  sqlite3_result_null(context);
}

TEST_F(ScanBatchTest, ReaderSeesWholeFilesOnly) {
  write_sessions(40, /*poisoned=*/17);
  auto reader_conn = base::sql::Connection::open((dir_.path() / "quorvel.db").string(),
                                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader_conn.has_value()) << reader_conn.error().full();
  Reader reader{std::move(*reader_conn), {}, {}};
  ASSERT_EQ(sqlite3_create_function(conn().raw(), "observe", 0, SQLITE_UTF8, &reader, observe,
                                    nullptr, nullptr),
            SQLITE_OK);
  exec("CREATE TEMP TRIGGER poison BEFORE INSERT ON messages WHEN NEW.content_raw LIKE '%poison%'"
       " BEGIN SELECT RAISE(ABORT, 'poisoned'); END");
  exec("CREATE TEMP TRIGGER watch AFTER INSERT ON messages BEGIN SELECT observe(); END");

  ASSERT_TRUE(scan_root(10));
  EXPECT_EQ(outcome(), "added 39 unchanged 0 warnings [codex:skipped_file] commits 4");
  EXPECT_EQ(reader.torn, std::vector<std::string>{});
  // Progress shows at each of the first three commits, in steps of a batch.
  ASSERT_EQ(reader.stamps_seen.size(), 4u) << fmt::format("{}", fmt::join(reader.stamps_seen, ","));
  int64_t before = -1;
  for (int64_t seen : reader.stamps_seen) {
    EXPECT_GT(seen, before);
    EXPECT_LE(seen - std::max<int64_t>(before, 0), 10);
    before = seen;
  }
}

TEST(StorageFailureCode, FullDiskAndIoErrorsOnly) {
  const std::vector<std::pair<int, std::optional<std::string_view>>> cases = {
      {SQLITE_FULL, "disk_full"},
      {SQLITE_IOERR, "storage_error"},
      {SQLITE_IOERR_WRITE, "storage_error"},
      {SQLITE_IOERR_FSYNC, "storage_error"},
      {SQLITE_IOERR_SHMSIZE, "storage_error"},
      {SQLITE_CONSTRAINT_UNIQUE, std::nullopt},
      {SQLITE_BUSY, std::nullopt},
      {SQLITE_CORRUPT, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& [code, expected] : cases) {
    Error e("store error");
    e.with_sqlite_code(code);
    EXPECT_EQ(storage_failure_code(Error::wrap("import", e)), expected) << code;
  }
}

}  // namespace
}  // namespace quorvel::sources
