// When a read-write connection copies its write-ahead log back into the
// store, so that the log stays small while readers keep reading.
//
// After each commit (SQLite's WAL hook, which takes the place of its own
// automatic checkpoint) the connection runs a passive checkpoint once the
// log holds `passive_pages` pages, as SQLite would: it copies what no reader
// still needs and waits for nobody. That alone lets the log start over only
// at a moment when no reader reads from it; readers that follow one another
// without a pause never leave such a moment, and the log would grow without
// end. So when a commit leaves the log above its size limit, the connection
// copies what it can (passive), then checkpoints in TRUNCATE mode: it waits
// until the readers that began before the copy have finished (later readers
// read the store file alone) and empties the log. That wait is bounded by
// `kCheckpointWait`, not by the connection's lock wait, since other writers
// wait while it lasts. When it runs out, the next commits of other
// connections try again, and this connection's once the log has grown by
// another `1/kRetryFraction` of its limit: a reader or a writer that stays
// longer than the wait would otherwise hold up every commit of this
// connection by as much.
//
// A commit that leaves the log more than twice its limit (one large
// transaction) skips the passive copy and empties the log at once: other
// writers then wait for the copy (under a second for a few hundred
// megabytes) rather than add to the log while it is copied.
//
// The log then holds at most about its limit plus one transaction's pages.
// A writer about to write a large transaction (a scan storing a large
// file, whose pages all go into the log until it commits) empties the log
// first when it held more than a quarter of its limit after its last commit
// (`checkpoint(db, Emptying::kBeforeLargeWrite)`), so that the log holds
// little more than that transaction; a smaller log is left, as each
// checkpoint costs a sync of the store file.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

#include "store/lock_wait.h"

namespace quorvel::store {

// The size the log may reach before a commit empties it (also SQLite's
// journal_size_limit: the size it keeps when the log starts over).
inline constexpr int64_t kLogSizeLimit = 64 << 20;
// SQLite's own checkpoint interval, kept outside a scan.
inline constexpr int64_t kPassiveCheckpointPages = 1000;
// How long emptying the log waits for readers and for another writer.
inline constexpr std::chrono::milliseconds kCheckpointWait{500};
// After emptying failed, a connection tries again once the log has grown
// by this fraction of its limit.
inline constexpr int64_t kRetryFraction = 8;

class LogCheckpoints {
 public:
  explicit LogCheckpoints(LockWait& wait) : wait_(wait) {}
  LogCheckpoints(const LogCheckpoints&) = delete;
  LogCheckpoints& operator=(const LogCheckpoints&) = delete;

  // Becomes the WAL hook of `db`, whose pages have `page_size` bytes; this
  // object must outlive its use.
  void attach(sqlite3* db, int64_t page_size);

  int64_t passive_pages() const { return passive_pages_; }
  void set_passive_pages(int64_t pages) { passive_pages_ = pages; }
  int64_t size_limit() const { return size_limit_; }
  // The caller sets SQLite's journal_size_limit to the same value.
  void set_size_limit(int64_t bytes) { size_limit_ = bytes; }

  enum class Emptying { kAboveLimit, kBeforeLargeWrite };
  // A passive checkpoint, then one that empties the log when it is still
  // above its size limit (with `kBeforeLargeWrite`, a quarter of it).
  void checkpoint(sqlite3* db, Emptying when);

 private:
  static int after_commit(void* self, sqlite3* db, const char* schema, int frames);
  int64_t log_bytes(int64_t frames) const;
  // Whether emptying is due again after a failure, at `frames`.
  bool retry_due(int64_t frames) const;
  // Empties a log of `frames` frames when `when`, and after a failure the
  // log's growth since, call for it.
  void empty(sqlite3* db, const char* schema, int frames, Emptying when);

  LockWait& wait_;
  int64_t page_size_ = 4096;
  int64_t passive_pages_ = kPassiveCheckpointPages;
  int64_t size_limit_ = kLogSizeLimit;
  // The log's frames after this connection's last commit, as far as it
  // knows.
  int64_t last_frames_ = 0;
  // The log's frames when this connection last failed to empty it; -1
  // after a success.
  int64_t failed_at_frames_ = -1;
};

}  // namespace quorvel::store
