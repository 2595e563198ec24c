#include "store/lock_wait.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorvel::store {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kFirstPauseNs = nanoseconds(std::chrono::milliseconds(1)).count();
constexpr int64_t kLongestPauseNs = nanoseconds(kLongestPause).count();
constexpr int64_t kLongestYieldNs = nanoseconds(kLongestYield).count();
// How often a yielding scan looks whether the writers have woken.
constexpr auto kYieldPoll = std::chrono::milliseconds(1);

// The pause after `tries` refused tries: 1 ms, doubling up to the longest.
int64_t pause_after(int tries) {
  const int doublings = std::clamp(tries, 0, 8);
  return std::min(kFirstPauseNs << doublings, kLongestPauseNs);
}

}  // namespace

void LockWait::attach(sqlite3* db) { sqlite3_busy_handler(db, &LockWait::on_busy, this); }

void LockWait::use_turn_file(int dir_fd, const std::string& name) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool writable = true;
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
  if (!fd.valid() && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    // flock takes no notice of how the file was opened.
    writable = false;
    fd = base::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | kFlags));
  }
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return;
  }
  turn_ = std::move(fd);
  turn_writable_ = writable;
}

void LockWait::set_limit(std::chrono::milliseconds limit) {
  limit_ns_ = nanoseconds(std::max(limit, std::chrono::milliseconds::zero())).count();
}

int LockWait::on_busy(void* self, int tries) {
  auto* wait = static_cast<LockWait*>(self);
  const int64_t now = wait->clock_->monotonic_ns();
  if (tries == 0 && !(wait->one_wait_ && wait->one_wait_started_)) {
    wait->started_ns_ = now;
    wait->one_wait_started_ = wait->one_wait_;
  }
  const int64_t waited = now - wait->started_ns_;
  if (waited >= wait->limit_ns_) return 0;
  wait->pause(std::min(pause_after(tries), wait->limit_ns_ - waited));
  return 1;
}

void LockWait::pause(int64_t ns) {
  // A scan that holds the exclusive lock for an instant, looking, makes
  // this fail: the writer then pauses unseen once.
  const bool seen = turn_.valid() && ::flock(turn_.get(), LOCK_SH | LOCK_NB) == 0;
  std::this_thread::sleep_for(nanoseconds(ns));
  if (seen) ::flock(turn_.get(), LOCK_UN);
}

void LockWait::let_waiting_writers_in() {
  if (!turn_.valid()) return;
  const int64_t until = clock_->monotonic_ns() + kLongestYieldNs;
  // The exclusive lock is free when no writer pauses: each has woken and
  // tried the write lock, which this connection does not hold.
  while (::flock(turn_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    if (clock_->monotonic_ns() >= until) return;
    std::this_thread::sleep_for(kYieldPoll);
  }
  ::flock(turn_.get(), LOCK_UN);
}

LockWait::OneWait::OneWait(LockWait& wait) : wait_(wait), outermost_(!wait.one_wait_) {
  if (!outermost_) return;
  wait_.one_wait_ = true;
  wait_.one_wait_started_ = false;
}

LockWait::OneWait::~OneWait() {
  if (outermost_) wait_.one_wait_ = false;
}

LockWait::Bounded::Bounded(LockWait& wait, std::chrono::milliseconds limit)
    : wait_(wait), saved_limit_ns_(wait.limit_ns_) {
  wait_.set_limit(std::min(limit, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      nanoseconds(saved_limit_ns_))));
}

LockWait::Bounded::~Bounded() { wait_.limit_ns_ = saved_limit_ns_; }

}  // namespace quorvel::store
