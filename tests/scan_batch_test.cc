#include "sources/scan_batch.h"

#include <set>
#include <string>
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

  void write_sessions(int files, int poisoned = -1) {
    for (int i = 0; i < files; ++i) {
      write_file(root() / fmt::format("sessions/{:03}.jsonl", i),
                 fmt::format(R"({{"type":"session_meta","payload":{{"id":"c{0}"}}}})"
                             "\n"
                             R"({{"type":"response_item","payload":{{"type":"message","role":"user","content":"question {0}{1}"}}}})"
                             "\n"
                             R"({{"type":"response_item","payload":{{"type":"message","role":"assistant","content":"answer {0}"}}}})"
                             "\n",
                             i, i == poisoned ? " poison" : ""));
    }
  }

  Status scan_root(size_t batch_files = 100) {
    commits_ = 0;
    report_ = {};
    return scan(db(), SourceId::kCodex, root(), report_, ScanLimits{.batch_files = batch_files});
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

  ScanReport report_;
  int commits_ = 0;
};

// The 57th file of a batch of 100 fails after its conversation, messages and
// full-text row were written: it rolls back alone, the other 99 commit in
// the one transaction, and the next scan stores the 57th.
TEST_F(ScanBatchTest, FailedFileRollsBackAloneAndTheBatchCommits) {
  write_sessions(100);
  // The walk takes the files in listing order.
  std::vector<fs::path> listed;
  for (const auto& entry : fs::directory_iterator(root() / "sessions")) listed.push_back(entry.path());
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

// A reader looking at the store while files are being written (from inside
// the scan's writes, through a connection of its own) sees whole files
// only, and the scan's progress at every commit.
struct Reader {
  sql::Connection conn;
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
  auto reader_conn = sql::Connection::open((dir_.path() / "quorvel.db").string(),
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
