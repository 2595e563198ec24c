#include "sources/scan_batch.h"

#include <utility>

namespace quorvel::sources {

std::optional<std::string_view> storage_failure_code(const Error& error) {
  switch (error.sqlite_code() & 0xFF) {
    case SQLITE_FULL: return "disk_full";
    case SQLITE_IOERR: return "storage_error";
    default: return std::nullopt;
  }
}

ScanBatch::ScanBatch(store::QuorvelDb& db, store::ScanReport& report, size_t max_files,
                     int64_t max_ms, uint64_t large_file_bytes)
    : db_(db), report_(report), max_files_(max_files), max_ns_(max_ms * 1'000'000),
      large_file_bytes_(large_file_bytes) {}

Status ScanBatch::before_read(uint64_t file_bytes) {
  const bool large = file_bytes >= large_file_bytes_;
  if (tx_ && (large || due())) {
    Status committed = commit();
    lost_before_read_ = !committed;
    if (!committed) return committed;
  }
  // All of a large file's pages go into the write-ahead log until its
  // transaction commits: on top of what the log already holds, they could
  // make it several times its size limit.
  if (large) db_.empty_log();
  return {};
}

Status ScanBatch::open() {
  if (!tx_) {
    auto tx = base::sql::Transaction::begin(db_.conn(), base::sql::TxMode::kImmediate);
    if (!tx) return fail(tx.error());
    tx_.emplace(std::move(*tx));
    files_ = 0;
    opened_ns_ = db_.clock().monotonic_ns();
    added_before_ = report_.added_or_updated;
  }
  ++files_;
  return {};
}

Status ScanBatch::file_done(const Status& imported) {
  if (std::exchange(lost_before_read_, false)) return imported;
  if (tx_ && !db_.conn().in_transaction()) {
    return lost(imported ? Error("the store rolled back the scan's transaction") : imported.error());
  }
  if (!imported && (storage_failure_code(imported.error()) || store::lock_wait_ran_out(imported.error()))) {
    (void)finish();
    return imported;
  }
  if (!tx_) return {};
  if (due()) return commit();
  return {};
}

bool ScanBatch::due() {
  return files_ >= max_files_ || db_.clock().monotonic_ns() - opened_ns_ >= max_ns_;
}

Status ScanBatch::finish() {
  if (!tx_) return {};
  return commit();
}

Status ScanBatch::commit() {
  Status committed = tx_->commit();
  if (!committed) return lost(std::move(committed.error()));
  tx_.reset();
  // The next batch opens a few milliseconds from now, while other writers
  // pause between their tries to cost little: without this yield they
  // would miss gap after gap and wait for many batches.
  db_.let_waiting_writers_in();
  return {};
}

Status ScanBatch::lost(Error cause) {
  tx_.reset();
  report_.added_or_updated = added_before_;
  return fail(std::move(cause));
}

}  // namespace quorvel::sources
