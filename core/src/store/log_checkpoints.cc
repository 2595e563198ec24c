#include "store/log_checkpoints.h"

#include <unistd.h>

namespace quorvel::store {
namespace {

// Each frame of the log is a page and its 24-byte header, after the log's
// own 32-byte header.
constexpr int64_t kLogHeaderBytes = 32;
constexpr int64_t kFrameHeaderBytes = 24;
// Above this many times its size limit, a log is emptied without the
// passive copy first.
constexpr int64_t kEmptyAtOnce = 2;

// The note in the turn file: the frames copied, the frames in the log, and
// the two mixed with this, so that anything else (a note half written, say)
// reads as no note.
constexpr uint32_t kNoteCheck = 0x51c0'1e57;

}  // namespace

void LogCheckpoints::attach(sqlite3* db, int64_t page_size) {
  page_size_ = page_size;
  sqlite3_wal_hook(db, &LogCheckpoints::after_commit, this);
}

int64_t LogCheckpoints::log_bytes(int64_t frames) const {
  return kLogHeaderBytes + frames * (kFrameHeaderBytes + page_size_);
}

LogCheckpoints::LogState LogCheckpoints::passive(sqlite3* db, const char* schema) {
  int frames = -1, copied = -1;
  sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  return {frames, copied};
}

// Runs after the commit has ended and released the write lock; what it
// does is not the commit's outcome, so it always answers SQLITE_OK, as
// SQLite's own checkpoint after a commit does.
int LogCheckpoints::after_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* log = static_cast<LogCheckpoints*>(self);
  log->last_frames_ = frames;
  if (frames < log->passive_pages_ && log->log_bytes(frames) <= log->size_limit_) return SQLITE_OK;
  const std::optional<HeldLog> held =
      log->log_bytes(frames) > log->size_limit_ ? log->held_note() : std::nullopt;
  // A log this far above its limit holds one large transaction: copied
  // while others write, it would grow by what they write meanwhile (a merge
  // of the full-text index can be tens of megabytes), so it is emptied at
  // once and they wait for the copy. Unless a reader was noted holding it:
  // then the copy is what tells whether that reader holds it still.
  if (log->log_bytes(frames) > kEmptyAtOnce * log->size_limit_ && !held) {
    log->empty(db, schema, LogState{.frames = frames}, held, Emptying::kAboveLimit);
    return SQLITE_OK;
  }
  log->empty(db, schema, passive(db, schema), held, Emptying::kAboveLimit);
  return SQLITE_OK;
}

void LogCheckpoints::checkpoint(sqlite3* db, Emptying when) {
  if (when == Emptying::kBeforeLargeWrite && log_bytes(last_frames_) <= size_limit_ / 4) return;
  empty(db, "main", passive(db, "main"), held_note(), when);
}

std::optional<LogCheckpoints::HeldLog> LogCheckpoints::held_note() const {
  const int fd = wait_.turn_file();
  if (fd < 0) return own_note_;
  // A turn file this connection may only read holds the notes of others;
  // its own stays with it.
  const std::optional<HeldLog> none = wait_.turn_file_writable() ? std::nullopt : own_note_;
  uint32_t note[3];
  if (::pread(fd, note, sizeof note, 0) != static_cast<ssize_t>(sizeof note)) return none;
  if ((note[0] ^ note[1] ^ kNoteCheck) != note[2]) return none;
  return HeldLog{.copied = note[0], .frames = note[1]};
}

void LogCheckpoints::note_held(std::optional<HeldLog> held) {
  own_note_ = held;
  const int fd = wait_.turn_file();
  if (fd < 0 || !wait_.turn_file_writable()) return;
  if (!held) {
    (void)::ftruncate(fd, 0);
    return;
  }
  const uint32_t note[3] = {held->copied, held->frames, held->copied ^ held->frames ^ kNoteCheck};
  (void)::pwrite(fd, note, sizeof note, 0);
}

void LogCheckpoints::empty(sqlite3* db, const char* schema, LogState now,
                           const std::optional<HeldLog>& held, Emptying when) {
  // Nothing in the log, or another connection's checkpoint under way
  // (SQLite reports no frames then): that one copies the log.
  if (now.frames <= 0) return;
  const int64_t at_least = when == Emptying::kBeforeLargeWrite ? size_limit_ / 4 : size_limit_;
  if (log_bytes(now.frames) <= at_least) return;
  // The reader that outstayed the last wait still holds the log: waiting
  // again would be in vain.
  if (held && held->holds(now)) return;
  // A statement of this connection still reading would be one of the
  // readers the checkpoint waits for, in vain.
  if (sqlite3_txn_state(db, schema) != SQLITE_TXN_NONE) return;
  // The copy is done: what is left is waiting for the readers that began
  // before it, and for a writer that may hold the lock meanwhile.
  LockWait::Bounded bounded(wait_, kCheckpointWait);
  int frames = -1, copied = -1;
  const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
  if (rc == SQLITE_OK) {
    last_frames_ = 0;
    if (held) note_held(std::nullopt);
  } else if (frames > 0 && copied >= 0) {
    // It ran and waited in vain.
    note_held(HeldLog{.copied = static_cast<uint32_t>(copied), .frames = static_cast<uint32_t>(frames)});
  }
}

}  // namespace quorvel::store
