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
// wait while it lasts.
//
// When the wait runs out, a reader (or a writer) stayed longer than it,
// most often a transaction left open, which keeps its snapshot for as long
// as it lasts. The connection then notes in the store's turn file
// (lock_wait.h) where the copy stopped and how many frames the log held.
// Every connection of every program reads that note before it empties the
// log, and does not try while its passive checkpoint still stops at the
// noted frame of a log at least that long: the reader that held the log
// then holds it still, and the TRUNCATE would only wait in vain, holding
// every other writer up meanwhile. Once that reader has ended, the copy
// goes past the noted frame, and the next commit empties the log. Without
// a turn file, or with one it may only read, each connection keeps a note
// of its own (and reads the others' from the file it may read).
//
// A commit that leaves the log more than twice its limit (one large
// transaction) skips the passive copy and empties the log at once: other
// writers then wait for the copy (under a second for a few hundred
// megabytes) rather than add to the log while it is copied. With a note
// present, the passive checkpoint comes first all the same, to read where
// the copy stops.
//
// The log then holds at most about its limit plus one transaction's pages,
// but while a reader keeps an old snapshot open. A writer about to write a
// large transaction (a scan storing a large file, whose pages all go into
// the log until it commits) empties the log first when it held more than a
// quarter of its limit after its last commit
// (`checkpoint(db, Emptying::kBeforeLargeWrite)`), so that the log holds
// little more than that transaction; a smaller log is left, as each
// checkpoint costs a sync of the store file.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "store/lock_wait.h"

namespace quorvel::store {

// The size the log may reach before a commit empties it (also SQLite's
// journal_size_limit: the size it keeps when the log starts over).
inline constexpr int64_t kLogSizeLimit = 64 << 20;
// SQLite's own checkpoint interval, kept outside a scan.
inline constexpr int64_t kPassiveCheckpointPages = 1000;
// How long emptying the log waits for readers and for another writer.
inline constexpr std::chrono::milliseconds kCheckpointWait{500};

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
  // What a checkpoint reports: the frames in the log and how many of them
  // are copied into the store (-1 when it did not run).
  struct LogState {
    int64_t frames = -1;
    int64_t copied = -1;
  };
  // Where a reader held the log when emptying it failed: the frames copied
  // then, and the frames the log held.
  struct HeldLog {
    uint32_t copied = 0;
    uint32_t frames = 0;
    // Whether a reader holds the log `now` as it did then.
    bool holds(LogState now) const { return now.copied == copied && now.frames >= frames; }
  };

  static int after_commit(void* self, sqlite3* db, const char* schema, int frames);
  // A passive checkpoint of `schema`.
  static LogState passive(sqlite3* db, const char* schema);
  int64_t log_bytes(int64_t frames) const;
  // The note of a reader that held the log, from the turn file (or this
  // connection's own without one); none after a success.
  std::optional<HeldLog> held_note() const;
  void note_held(std::optional<HeldLog> held);
  // Empties the log `now` describes when `when` calls for it and the reader
  // `held` noted no longer holds it.
  void empty(sqlite3* db, const char* schema, LogState now, const std::optional<HeldLog>& held,
             Emptying when);

  LockWait& wait_;
  int64_t page_size_ = 4096;
  int64_t passive_pages_ = kPassiveCheckpointPages;
  int64_t size_limit_ = kLogSizeLimit;
  // The log's frames after this connection's last commit, as far as it
  // knows.
  int64_t last_frames_ = 0;
  // This connection's note, kept when it cannot write a turn file.
  std::optional<HeldLog> own_note_;
};

}  // namespace quorvel::store
