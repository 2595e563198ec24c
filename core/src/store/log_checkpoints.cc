#include "store/log_checkpoints.h"

namespace quorvel::store {
namespace {

// Each frame of the log is a page and its 24-byte header, after the log's
// own 32-byte header.
constexpr int64_t kLogHeaderBytes = 32;
constexpr int64_t kFrameHeaderBytes = 24;
// Above this many times its size limit, a log is emptied without the
// passive copy first.
constexpr int64_t kEmptyAtOnce = 2;

}  // namespace

void LogCheckpoints::attach(sqlite3* db, int64_t page_size) {
  page_size_ = page_size;
  sqlite3_wal_hook(db, &LogCheckpoints::after_commit, this);
}

int64_t LogCheckpoints::log_bytes(int64_t frames) const {
  return kLogHeaderBytes + frames * (kFrameHeaderBytes + page_size_);
}

// Runs after the commit has ended and released the write lock; what it
// does is not the commit's outcome, so it always answers SQLITE_OK, as
// SQLite's own checkpoint after a commit does.
int LogCheckpoints::after_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* log = static_cast<LogCheckpoints*>(self);
  log->last_frames_ = frames;
  if (frames < log->passive_pages_ && log->log_bytes(frames) <= log->size_limit_) return SQLITE_OK;
  // A log this far above its limit holds one large transaction: copied
  // while others write, it would grow by what they write meanwhile (a merge
  // of the full-text index can be tens of megabytes), so it is emptied at
  // once and they wait for the copy.
  if (log->log_bytes(frames) > kEmptyAtOnce * log->size_limit_) {
    log->empty(db, schema, frames, Emptying::kAboveLimit);
    return SQLITE_OK;
  }
  int in_log = frames;
  sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &in_log, nullptr);
  log->empty(db, schema, in_log, Emptying::kAboveLimit);
  return SQLITE_OK;
}

void LogCheckpoints::checkpoint(sqlite3* db, Emptying when) {
  if (when == Emptying::kBeforeLargeWrite && log_bytes(last_frames_) <= size_limit_ / 4) return;
  int in_log = -1;
  sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &in_log, nullptr);
  empty(db, "main", in_log, when);
}

bool LogCheckpoints::retry_due(int64_t frames) const {
  if (failed_at_frames_ < 0 || frames < failed_at_frames_) return true;
  return log_bytes(frames) - log_bytes(failed_at_frames_) >= size_limit_ / kRetryFraction;
}

void LogCheckpoints::empty(sqlite3* db, const char* schema, int frames, Emptying when) {
  // Nothing in the log, or another connection's checkpoint under way
  // (SQLite reports no frames then): that one copies the log.
  if (frames <= 0) return;
  if (when == Emptying::kBeforeLargeWrite) {
    if (log_bytes(frames) <= size_limit_ / 4) return;
  } else if (log_bytes(frames) <= size_limit_ || !retry_due(frames)) {
    return;
  }
  // A statement of this connection still reading would be one of the
  // readers the checkpoint waits for, in vain.
  if (sqlite3_txn_state(db, schema) != SQLITE_TXN_NONE) return;
  // The copy is done: what is left is waiting for the readers that began
  // before it, and for a writer that may hold the lock meanwhile.
  LockWait::Bounded bounded(wait_, kCheckpointWait);
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  failed_at_frames_ = rc == SQLITE_OK ? -1 : frames;
  if (rc == SQLITE_OK) last_frames_ = 0;
}

}  // namespace quorvel::store
