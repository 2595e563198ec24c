#include "store/lock_wait.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "store/db.h"
#include "test_util.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::make_temp_dir;
using testing::SteppingClock;

// Two read-write connections on one new store.
struct TwoWriters {
  base::TempDir dir = make_temp_dir();
  fs::path path = dir.path() / kDbFileName;
  QuorvelDb first = QuorvelDb::open_read_write(path).value();
  QuorvelDb second = QuorvelDb::open_read_write(path).value();
};

// The wait ends once its limit has passed on the clock, at the first try
// after it, whatever the number of tries: a count of tries would make it
// thousands of tries long.
TEST(LockWait, EndsWhenItsLimitHasPassedOnTheClock) {
  struct Case {
    milliseconds limit, step;
    int readings;  // the first try's, and one after each pause
  } cases[] = {
      {kDefaultLockWait, milliseconds(1000), 61},
      {kDefaultLockWait, milliseconds(7000), 10},
      {milliseconds(400), milliseconds(1000), 2},
      {milliseconds(0), milliseconds(1000), 1},
  };
  TwoWriters store;
  ASSERT_TRUE(store.first.conn().exec("BEGIN IMMEDIATE").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit.count()) + " ms in steps of " +
                 std::to_string(c.step.count()));
    SteppingClock clock(c.step);
    store.second.set_lock_wait_clock(clock);
    store.second.set_lock_wait(c.limit);
    auto s = store.second.conn().exec("BEGIN IMMEDIATE");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().sqlite_code() & 0xFF, SQLITE_BUSY);
    EXPECT_EQ(clock.readings(), c.readings);
  }
  SteppingClock later(milliseconds(1000));
  store.second.set_lock_wait_clock(later);
  ASSERT_TRUE(store.first.conn().exec("COMMIT").has_value());
  EXPECT_TRUE(store.second.conn().exec("BEGIN IMMEDIATE; COMMIT").has_value());
}

// Steps that wait as one, a connection's setup say, wait at most one limit
// together: a retried step and the statements after it do not start the
// clock again. After the one wait has ended, a statement waits its own
// limit again.
TEST(LockWait, StepsOfOneWaitTogetherWaitOneLimit) {
  TwoWriters store;
  ASSERT_TRUE(store.first.conn().exec("BEGIN IMMEDIATE").has_value());
  LockWait wait;
  wait.attach(store.second.conn().raw());
  wait.set_limit(milliseconds(10000));
  SteppingClock clock(milliseconds(1000));
  wait.set_clock(clock);
  auto write = [&] { return store.second.conn().exec("BEGIN IMMEDIATE"); };
  int tries = 0;
  auto retried = wait.retry_while_busy([&] {
    ++tries;
    return write();
  });
  ASSERT_FALSE(retried.has_value());
  EXPECT_EQ(tries, 1) << "a retry after the limit had passed";
  EXPECT_EQ(clock.readings(), 12);  // 11 in the statement's wait, 1 to find it over
  {
    LockWait::OneWait one(wait);
    EXPECT_FALSE(write().has_value());
    EXPECT_EQ(clock.readings(), 23);
    EXPECT_FALSE(write().has_value());
    EXPECT_EQ(clock.readings(), 24) << "a later step of the same wait paused again";
  }
  EXPECT_FALSE(write().has_value());
  EXPECT_EQ(clock.readings(), 35);
  ASSERT_TRUE(store.first.conn().exec("COMMIT").has_value());
}

// A connection that commits and at once begins again, as a scan does
// between its batches, lets a writer that waits in long pauses have the lock
// in between: the writer is through by the end of the holder's second batch,
// where without the yield it would wait for all of them.
TEST(LockWait, WaitingWriterGetsTheLockBetweenBatches) {
  constexpr int kBatches = 20;
  TwoWriters store;
  ASSERT_TRUE(store.first.conn().exec("BEGIN IMMEDIATE").has_value());
  std::atomic<bool> through = false;
  std::thread writer([&] {
    EXPECT_TRUE(store.second.conn().exec("BEGIN IMMEDIATE; COMMIT").has_value());
    through = true;
  });
  int batches = 1;
  for (;; ++batches) {
    // Long enough for the writer's pauses to reach their longest.
    std::this_thread::sleep_for(milliseconds(60));
    ASSERT_TRUE(store.first.conn().exec("COMMIT").has_value());
    store.first.let_waiting_writers_in();
    if (through || batches == kBatches) break;
    ASSERT_TRUE(store.first.conn().exec("BEGIN IMMEDIATE").has_value());
  }
  writer.join();
  EXPECT_LE(batches, 2);
}

// A turn file this user may not write (another user's, a read-only mount)
// still serves for taking turns: a writer that pauses there is seen by a
// scan looking for waiting writers. When the test runs as root, for whom
// every file is writable, the writer is user nobody.
TEST(LockWait, ATurnFileThisUserMayOnlyReadStillTakesTurns) {
  auto dir = make_temp_dir();
  const std::string name = std::string(kDbFileName) + kTurnFileSuffix;
  const fs::path turn = dir.path() / name;
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  base::UniqueFd scan(::open(turn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(scan.valid());
  if (root) {
    ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
  } else {
    fs::permissions(turn, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
  int pausing[2], done[2];
  ASSERT_EQ(::pipe(pausing), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(pausing[0]);
    ::close(done[1]);
    if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
    base::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    LockWait wait;
    wait.use_turn_file(folder.get(), name);
    if (wait.turn_file() < 0 || wait.turn_file_writable()) ::_exit(4);
    // As the writer's pause does.
    if (::flock(wait.turn_file(), LOCK_SH | LOCK_NB) != 0) ::_exit(5);
    char c = 'p';
    if (::write(pausing[1], &c, 1) != 1) ::_exit(6);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(pausing[1]);
  ::close(done[0]);
  char c = 0;
  const bool paused = ::read(pausing[0], &c, 1) == 1;
  const bool seen = ::flock(scan.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(done[1]);
  ::close(pausing[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  if (root) {
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(paused);
  EXPECT_TRUE(seen) << "the scan did not see the writer waiting";
}

// The turn file is created private beside the store; a symbolic link or a
// folder in its place is left alone and the store still opens.
TEST(LockWait, TurnFileIsPrivateAndNeverFollowed) {
  enum class Before { kNothing, kLink, kFolder };
  for (Before before : {Before::kNothing, Before::kLink, Before::kFolder}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto dir = make_temp_dir();
    const fs::path store = dir.path() / kDbFileName;
    const fs::path turn = dir.path() / (std::string(kDbFileName) + kTurnFileSuffix);
    const fs::path target = dir.path() / "elsewhere";
    if (before == Before::kLink) fs::create_symlink(target, turn);
    if (before == Before::kFolder) fs::create_directory(turn);

    auto db = QuorvelDb::open_read_write(store);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    EXPECT_TRUE(db->conn().exec("BEGIN IMMEDIATE; COMMIT").has_value());
    struct stat st;
    ASSERT_EQ(::lstat(turn.c_str(), &st), 0);
    EXPECT_FALSE(fs::exists(target));
    switch (before) {
      case Before::kNothing:
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
        break;
      case Before::kLink: EXPECT_TRUE(S_ISLNK(st.st_mode)); break;
      case Before::kFolder: EXPECT_TRUE(S_ISDIR(st.st_mode)); break;
    }
  }
}

}  // namespace
}  // namespace quorvel::store
