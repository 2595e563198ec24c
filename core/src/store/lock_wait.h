// How a read-write connection waits for the write lock another connection
// holds, and how a scan lets waiting writers have it between its batches.
//
// `LockWait` is SQLite's busy handler of one connection. A wait ends when
// its limit has passed on the monotonic clock, measured from the first
// refused try, however long each pause really took on a loaded machine. It
// tries again after a pause that doubles from 1 ms up to `kLongestPause`:
// a write that meets another short write gets in within a millisecond or
// two, and a wait behind a long transaction costs next to no processor time.
//
// Pausing that long, a writer would keep missing the short gaps between a
// scan's batches: the scan commits and opens its next transaction a few
// milliseconds later. So a writer says that it waits: while it pauses it
// holds a shared lock (flock) on the store's turn file beside the store
// (`<store>-turn`, 0600), and a scan, after each commit, looks for
// that lock and, when it is held, does not begin its next transaction until
// every pausing writer has woken and tried again (`let_waiting_writers_in`),
// at most `kLongestYield`. The lock is held only while a writer sleeps, so a
// writer that dies or gives up leaves nothing behind; the turn file is its
// own file because a second descriptor on the store or its log files would
// drop SQLite's own locks on them when closed. One this user may not write
// is taken as it is, for reading. Without the turn file (it cannot be
// created or opened, or is not a plain file) writers still wait, only
// without the scan's yield. The file is empty but for the note of a reader
// that kept the log from being emptied (log_checkpoints.h).
//
// A checkpoint waits through the same handler, with a shorter limit of its
// own (`Bounded`), so it never holds other writers off for long.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/files.h"

namespace quorvel::store {

// How long a read-write connection waits for the write lock another
// connection holds before its statement fails with "database is locked". A
// scan holds the lock while it writes one source file's conversations, which
// appear all together or not at all; files of up to 128 MiB are read, and on
// a slow machine the writes of the largest take far longer than a few
// seconds. Programs without a window wait for them and succeed; only a
// writer stuck inside its transaction keeps others waiting this long.
inline constexpr std::chrono::milliseconds kDefaultLockWait{60000};

// The longest pause between two tries: about 60 tries a second, some
// tenths of a processor second for each minute of waiting (0.2 s measured).
inline constexpr std::chrono::milliseconds kLongestPause{16};

// How long a scan waits after a commit for pausing writers to take their
// turn: three of their longest pauses, so that each has woken and tried.
inline constexpr std::chrono::milliseconds kLongestYield{3 * kLongestPause};

// The suffix of the turn file beside the store.
inline constexpr const char* kTurnFileSuffix = "-turn";

class LockWait {
 public:
  LockWait() = default;
  LockWait(const LockWait&) = delete;
  LockWait& operator=(const LockWait&) = delete;

  // Becomes the busy handler of `db`; this object must outlive its use.
  void attach(sqlite3* db);
  // Opens (creating it 0600 if missing) the turn file `name` in the open
  // folder `dir_fd`; one this user may not write (another user's, on a
  // read-only mount) is opened for reading, which serves for taking turns.
  // A file that cannot be opened, or is not a plain file with one link, is
  // not used.
  void use_turn_file(int dir_fd, const std::string& name);
  // The open turn file, or -1 without one.
  int turn_file() const { return turn_.valid() ? turn_.get() : -1; }
  // Whether the open turn file may be written.
  bool turn_file_writable() const { return turn_writable_; }

  void set_limit(std::chrono::milliseconds limit);
  std::chrono::milliseconds limit() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(limit_ns_));
  }
  // Tests measure the wait on a clock of their own.
  void set_clock(base::Clock& clock) { clock_ = &clock; }

  // While it lives, every wait of the connection is one: its limit counts
  // from the first refused try after it began, not from each statement's
  // own first, so that several steps (a connection's setup, say) together
  // wait at most the limit. Nested ones are part of the outermost.
  class OneWait {
   public:
    explicit OneWait(LockWait& wait);
    ~OneWait();
    OneWait(const OneWait&) = delete;
    OneWait& operator=(const OneWait&) = delete;

   private:
    LockWait& wait_;
    bool outermost_;
  };

  // Runs `step` (returning a Status) again while it fails for a busy store,
  // pausing between tries as the busy handler does, until the wait runs
  // out; the waits inside each try count toward the same limit. For what
  // SQLite does not wait through itself: switching a new store to its
  // write-ahead log takes the exclusive lock at once, and fails while
  // another program opening the same store holds it or reads.
  template <typename Step>
  auto retry_while_busy(Step&& step) -> decltype(step()) {
    OneWait one(*this);
    for (int tries = 0;; ++tries) {
      auto done = step();
      if (done || (done.error().sqlite_code() & 0xFF) != SQLITE_BUSY) return done;
      if (on_busy(this, tries) == 0) return done;
    }
  }

  // After a commit, by a connection that writes again at once: returns when
  // no writer pauses in its wait for the lock, or after `kLongestYield`.
  void let_waiting_writers_in();

  // While it lives, the connection's waits end after `limit` instead.
  class Bounded {
   public:
    Bounded(LockWait& wait, std::chrono::milliseconds limit);
    ~Bounded();
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;

   private:
    LockWait& wait_;
    int64_t saved_limit_ns_;
  };

 private:
  static int on_busy(void* self, int tries);
  // Sleeps `ns`, saying meanwhile that this connection waits.
  void pause(int64_t ns);

  int64_t limit_ns_ = std::chrono::nanoseconds(kDefaultLockWait).count();
  int64_t started_ns_ = 0;
  bool one_wait_ = false;          // inside a OneWait
  bool one_wait_started_ = false;  // and it has met a refused try
  base::Clock* clock_ = &base::system_clock();
  base::UniqueFd turn_;
  bool turn_writable_ = false;
};

}  // namespace quorvel::store
