// The write transactions of a scan.
//
// One transaction per file spends most of a scan in commits, so the files of
// a scan share transactions. A `ScanBatch` opens an immediate transaction
// before the first file that is to be stored (`open`) and commits it once
// `max_files` files were stored in it or `max_ms` have passed since it
// opened, whichever comes first, and at the end of the source (`finish`).
// The limits are checked after every file (`file_done`) and again before a
// changed file is read (`before_read`), which also commits before a file of
// `large_file_bytes` or more: other writers wait for the scan's write lock,
// so it is held while files are stored, not while a large file is read and
// derived. Each file is stored in a savepoint of its own
// (QuorvelDb::store_file nests), so a file that fails rolls back alone, its
// stamp with it, and the others commit. Readers see whole files only, and
// the scan's progress at every commit. After each commit the scan lets the
// writers that wait for the lock have it before it opens the next batch
// (QuorvelDb::let_waiting_writers_in).
//
// A store that refuses writes ends the batch: when a file fails for lack of
// space or an I/O error, or because another connection kept the write lock
// past the wait, the files before it are committed if the store still takes
// them and the error is returned. When SQLite rolled the whole transaction
// back itself, or the commit fails, the files stored since the last commit
// are lost to this scan: their count leaves the report again, their stamps
// went with them, and the next scan reads them again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::sources {

// The error code of a store that refuses writes: "disk_full" for SQLite's
// full error, "storage_error" for an I/O error; none for any other error.
std::optional<std::string_view> storage_failure_code(const Error& error);

class ScanBatch {
 public:
  ScanBatch(store::QuorvelDb& db, store::ScanReport& report, size_t max_files, int64_t max_ms,
            uint64_t large_file_bytes);
  ScanBatch(const ScanBatch&) = delete;
  ScanBatch& operator=(const ScanBatch&) = delete;
  // A batch not finished is rolled back.
  ~ScanBatch() = default;

  // Before a changed file of `file_bytes` is read: commits the open batch
  // when it is due or the file is large, and before a large file empties
  // the write-ahead log (QuorvelDb::empty_log). A failed commit loses the
  // batch; the caller ends the file's import with the error, which
  // `file_done` then returns.
  Status before_read(uint64_t file_bytes);
  // Before a file's writes: opens the transaction unless it is open, and
  // counts the file in it.
  Status open();
  // After a file was handled, with the outcome of its import. Fails when the
  // store refuses writes or stays locked (the import's error) or the batch
  // was lost; otherwise commits when the batch is due.
  Status file_done(const Status& imported);
  // Commits the open batch, if any.
  Status finish();

 private:
  bool due();
  Status commit();
  // Takes back what the lost batch counted, with `cause` as the error.
  Status lost(Error cause);

  store::QuorvelDb& db_;
  store::ScanReport& report_;
  const size_t max_files_;
  const int64_t max_ns_;
  const uint64_t large_file_bytes_;
  std::optional<base::sql::Transaction> tx_;
  bool lost_before_read_ = false;
  size_t files_ = 0;
  int64_t opened_ns_ = 0;
  uint64_t added_before_ = 0;
};

}  // namespace quorvel::sources
