#include "store/log_checkpoints.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "store/db.h"
#include "test_util.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::make_temp_dir;

// A limit of 64 pages, and SQLite's passive checkpoint every 16 pages: on
// its own that keeps the log small whenever it finds a moment without
// readers.
constexpr int64_t kLimit = 256 << 10;
constexpr int64_t kPassivePages = 16;

class LogCheckpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writer_.conn().exec("CREATE TABLE filler(x BLOB)").has_value());
  }

  // A read-write connection with the small limit, as a program opens one.
  QuorvelDb open_writer() {
    QuorvelDb db = QuorvelDb::open_read_write(path_).value();
    EXPECT_TRUE(db.set_log_size_limit(kLimit).has_value());
    db.set_checkpoint_pages(kPassivePages);
    return db;
  }

  // One commit of about two pages.
  static void write(QuorvelDb& db) {
    ASSERT_TRUE(db.conn().exec("INSERT INTO filler VALUES (randomblob(6000))").has_value());
  }
  void write() { write(writer_); }

  int64_t log_size() const {
    struct stat st;
    return ::stat((path_.string() + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
  }

  base::sql::Connection reader() {
    return base::sql::Connection::open(path_.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX)
        .value();
  }

  base::TempDir dir_ = make_temp_dir();
  fs::path path_ = dir_.path() / kDbFileName;
  QuorvelDb writer_ = open_writer();
};

// Two readers, each beginning its next read as soon as the last one ended,
// always leave one reader in the log, which then never starts over by
// itself. A commit that leaves it above its limit empties it: it never grows
// far past the limit, and is under it after the last write.
TEST_F(LogCheckpointsTest, LogComesBackUnderItsLimitWhileTwoReadersKeepReading) {
  std::atomic<bool> stop = false;
  std::atomic<int> reads = 0;
  auto read_back_to_back = [&] {
    base::sql::Connection conn = reader();
    while (!stop) {
      EXPECT_TRUE(conn.exec("BEGIN").has_value());
      EXPECT_TRUE(conn.query_i64("SELECT count(*) FROM filler").has_value());
      std::this_thread::sleep_for(milliseconds(3));
      EXPECT_TRUE(conn.exec("COMMIT").has_value());
      ++reads;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(read_back_to_back);
  while (reads < 2) std::this_thread::yield();

  int64_t largest = 0;
  for (int i = 0; i < 16 * kLimit / 6000; ++i) {
    write();
    largest = std::max(largest, log_size());
  }
  const int64_t after_last_write = log_size();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LE(largest, 2 * kLimit);
  EXPECT_LE(after_last_write, kLimit);
}

// Emptying the log waits for a reader that stays only briefly, not for the
// connection's lock wait: the commits go on, the log stays, and one of the
// next few commits after the reader has gone empties it.
TEST_F(LogCheckpointsTest, ReaderThatStaysHoldsCommitsUpOnlyBriefly) {
  base::sql::Connection stays = reader();
  ASSERT_TRUE(stays.exec("BEGIN").has_value());
  ASSERT_TRUE(stays.query_i64("SELECT count(*) FROM filler").has_value());
  while (log_size() <= kLimit) write();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    write();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDefaultLockWait / 10);
  }
  EXPECT_GT(log_size(), kLimit);
  ASSERT_TRUE(stays.exec("COMMIT").has_value());
  for (int i = 0; i < 10 && log_size() > kLimit; ++i) write();
  EXPECT_LE(log_size(), kLimit);
}

// A reader that keeps an old snapshot open holds the log above its limit.
// Once a commit has waited for it in vain, no commit of any connection
// waits for it again while it stays, however far the log grows: here a new
// connection's first commit, as one command of a program makes, with the
// log above its limit and then more than twice it. Once the reader has
// ended, the next commit empties the log.
TEST_F(LogCheckpointsTest, NoCommitWaitsAgainForAReaderThatKeepsAnOldSnapshot) {
  // Each wait runs out at its second try.
  testing::SteppingClock writer_clock(milliseconds(1000));
  writer_.set_lock_wait_clock(writer_clock);
  base::sql::Connection stays = reader();
  ASSERT_TRUE(stays.exec("BEGIN").has_value());
  ASSERT_TRUE(stays.query_i64("SELECT count(*) FROM filler").has_value());
  for (int64_t above : {kLimit, 2 * kLimit}) {
    SCOPED_TRACE(above);
    while (log_size() <= above) write();
    testing::SteppingClock clock(milliseconds(1000));
    QuorvelDb fresh = open_writer();
    fresh.set_lock_wait_clock(clock);
    write(fresh);
    EXPECT_EQ(clock.readings(), 0) << "the commit waited";
    EXPECT_GT(log_size(), above);
  }
  EXPECT_GT(writer_clock.readings(), 0) << "no commit waited for the reader at all";
  ASSERT_TRUE(stays.exec("COMMIT").has_value());
  QuorvelDb fresh = open_writer();
  write(fresh);
  EXPECT_LE(log_size(), kLimit);
}

}  // namespace
}  // namespace quorvel::store
