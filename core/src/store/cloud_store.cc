// What the browser bridge host keeps in the store: web captures of enabled
// services, chunked transfers staged in `pending_cloud_chunks`, once-only
// claims of pending injections, and the extension's heartbeat.
//
// Multi-statement writes run in immediate transactions so that the enabled
// check, the limits and the writes see one state even while the desktop
// application writes to the same file. Refusals commit what was purged;
// store failures roll everything back.
#include <algorithm>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "redact/redact.h"
#include "store/db.h"
#include "store/injection_reply.h"

namespace quorvel::store {
namespace {

// Linear search; the list holds each SourceId at most once, since enabled_cloud_in pushes each
// entry of SourceId::all() at most once.
bool contains(const std::vector<SourceId>& sources, SourceId source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

// The capture with every field but its messages.
IngestConversation without_messages(const IngestConversation& c) {
  // Built field by field so the messages of `c` are never copied; a field added to
  // IngestConversation is left at its default here unless it is added to this list.
  IngestConversation bare;
  bare.source_id = c.source_id;
  bare.external_id = c.external_id;
  bare.title = c.title;
  bare.project_label = c.project_label;
  bare.source_path = c.source_path;
  bare.source_mtime_ms = c.source_mtime_ms;
  bare.source_size_bytes = c.source_size_bytes;
  bare.first_message_at = c.first_message_at;
  bare.last_message_at = c.last_message_at;
  bare.warnings = c.warnings;
  return bare;
}

// Records a capture as a successful scan. The source is marked installed, its scan time and update
// time are both `now`, and any earlier error code is cleared.
Status mark_source_captured(base::sql::Connection& conn, SourceId source, int64_t now) {
  auto stmt = conn.cached(
      "UPDATE app_sources SET install_detected=1,last_scan_at=?1,last_error_code=NULL,"
      "updated_at=?1 WHERE id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, now).bind(2, source.as_str());
  return stmt->run();
}

// Steps a statement that yields exactly one row.
Status step_one_row(base::sql::Statement& stmt) {
  // A step error and an empty result both fail. On success the row stays current, so the caller
  // reads its columns from `stmt` next.
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return fail("query returned no row");
  return {};
}

// The first column of every row, as text.
Result<std::vector<std::string>> text_column(base::sql::Statement& stmt) {
  std::vector<std::string> texts;
  // Steps until the statement reports no more rows; a step or column error discards the texts
  // gathered so far.
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return texts;
    auto text = stmt.column_text(0);
    if (!text) return fail(text.error());
    texts.push_back(std::move(*text));
  }
}

// Chunk staging -------------------------------------------------------------

CloudChunkResult rejected(std::string_view code) {
  // A refusal carries its code and no stored capture.
  return CloudChunkResult{CloudChunkResult::Kind::kRejected, code, {}};
}

// Non-refusal outcomes such as buffered or source disabled carry neither a code nor a stored
// capture.
CloudChunkResult outcome(CloudChunkResult::Kind kind) { return CloudChunkResult{kind, {}, {}}; }

bool well_formed(const CloudChunk& chunk) {
  // This check runs before any transaction opens. A chunk is refused as invalid_chunk if its id is
  // blank after trimming, or longer than kMaxTransferIdChars by base::utf8::count_chars. It is
  // also refused if its total is outside 1..kMaxChunksPerTransfer, or its index is at or past the
  // total. Example: a total of 3 allows indexes 0, 1 and 2.
  return !base::utf8::trim(chunk.transfer_id).empty() &&
         base::utf8::count_chars(chunk.transfer_id) <= kMaxTransferIdChars &&
         chunk.total_chunks >= 1 && chunk.total_chunks <= kMaxChunksPerTransfer &&
         chunk.chunk_index < chunk.total_chunks;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Clamps at the largest uint64_t instead of wrapping, so a huge frame size cannot wrap the sum
  // below kMaxTransferBytes. Example: max - 10 plus 20 gives max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

Result<uint64_t> column_u64(const base::sql::Statement& row, int i) {
  auto v = row.column_i64(i);
  if (!v) return fail(v.error());
  // Counts and byte sums come back as signed 64-bit values, so a negative one is refused before
  // the unsigned checks use it.
  if (*v < 0) return fail("negative count in pending_cloud_chunks");
  return static_cast<uint64_t>(*v);
}

Status purge_chunks(base::sql::Connection& conn, int64_t now) {
  auto stmt = conn.cached("DELETE FROM pending_cloud_chunks WHERE created_at < ?");
  if (!stmt) return fail(stmt.error());
  // Subtracting the lifetime from a `now` near the smallest int64_t would overflow. The cutoff is
  // clamped to that minimum instead, which deletes nothing.
  const int64_t cutoff = now < std::numeric_limits<int64_t>::min() + kChunkLifetimeMs
                             ? std::numeric_limits<int64_t>::min()
                             : now - kChunkLifetimeMs;
  stmt->bind(1, cutoff);
  return stmt->run();
}

Status drop_transfer_of_source(base::sql::Connection& conn, const CloudChunk& chunk) {
  // Matches both transfer id and source, so a disabled source's chunk cannot delete another
  // source's staged rows that share the id.
  auto stmt = conn.cached("DELETE FROM pending_cloud_chunks WHERE transfer_id=? AND source_id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, chunk.transfer_id).bind(2, chunk.source_id.as_str());
  return stmt->run();
}

// What is staged for a transfer id, and how many of those rows agree with
// the chunk's identity fields.
struct TransferSummary {
  // Rows staged under this transfer id, from any source.
  uint64_t staged = 0;
  // Sum of their payload_bytes; 0 when nothing is staged.
  uint64_t bytes = 0;
  // created_at of the earliest row; empty when nothing is staged, so a first chunk is stamped with
  // the current time.
  std::optional<int64_t> first_staged_at;
  // Rows whose identity fields all equal the incoming chunk's. This differs from `staged` when an
  // earlier chunk named another source, title or total.
  uint64_t matching = 0;
};

// Binds the fields every chunk of a transfer shares, in the order total,
// source, external id, title, updated time, handoff id, metadata flag, from
// parameter `first` on.
void bind_identity(base::sql::Statement& stmt, int first, const CloudChunk& chunk) {
  // Uses seven consecutive parameters. summarize_transfer binds them at 2..8 and insert_chunk at
  // 3..9, so this order must match the columns of both statements.
  stmt.bind(first, static_cast<int64_t>(chunk.total_chunks))
      .bind(first + 1, chunk.source_id.as_str())
      .bind(first + 2, chunk.external_id)
      .bind(first + 3, chunk.title)
      .bind(first + 4, chunk.updated_at)
      .bind(first + 5, chunk.handoff_id)
      .bind(first + 6, chunk.metadata_only);
}

Result<TransferSummary> summarize_transfer(base::sql::Connection& conn, const CloudChunk& chunk) {
  // One pass answers all four questions. `IS` compares updated_at and handoff_id so that two NULLs
  // count as equal, which `=` would never do.
  auto stmt = conn.cached(
      "SELECT COUNT(*), COALESCE(SUM(payload_bytes),0), MIN(created_at), COUNT(*) FILTER "
      "(WHERE total_chunks=?2 AND source_id=?3 AND external_id=?4 AND title=?5 AND "
      "updated_at IS ?6 AND handoff_id IS ?7 AND metadata_only=?8) "
      "FROM pending_cloud_chunks WHERE transfer_id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, chunk.transfer_id);
  bind_identity(*stmt, 2, chunk);
  if (auto s = step_one_row(*stmt); !s) return fail(s.error());
  auto staged = column_u64(*stmt, 0);
  if (!staged) return fail(staged.error());
  auto bytes = column_u64(*stmt, 1);
  if (!bytes) return fail(bytes.error());
  auto first = stmt->column_opt_i64(2);
  if (!first) return fail(first.error());
  auto matching = column_u64(*stmt, 3);
  if (!matching) return fail(matching.error());
  return TransferSummary{*staged, *bytes, *first, *matching};
}

Result<uint64_t> transfers_in_flight(base::sql::Connection& conn) {
  // A transfer's chunk 0 must be staged first and stays until the transfer completes or is purged.
  // Counting index-0 rows therefore counts transfers in progress.
  auto stmt = conn.cached("SELECT count(*) FROM pending_cloud_chunks WHERE chunk_index=0");
  if (!stmt) return fail(stmt.error());
  if (auto s = step_one_row(*stmt); !s) return fail(s.error());
  return column_u64(*stmt, 0);
}

Status insert_chunk(base::sql::Connection& conn, const CloudChunk& chunk, uint64_t payload_bytes,
                    int64_t created_at) {
  auto stmt = conn.cached(
      "INSERT INTO pending_cloud_chunks (transfer_id,chunk_index,total_chunks,source_id,"
      "external_id,title,updated_at,handoff_id,metadata_only,messages_json,payload_bytes,"
      "created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, chunk.transfer_id).bind(2, static_cast<int64_t>(chunk.chunk_index));
  bind_identity(*stmt, 3, chunk);
  stmt->bind(10, chunk.messages_json)
      .bind(11, static_cast<int64_t>(payload_bytes))
      .bind(12, created_at);
  return stmt->run();
}

Result<std::vector<std::string>> staged_texts(base::sql::Connection& conn,
                                              std::string_view transfer_id) {
  auto stmt = conn.cached(
      "SELECT messages_json FROM pending_cloud_chunks WHERE transfer_id=? ORDER BY chunk_index");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, transfer_id);
  return text_column(*stmt);
}

Status remove_transfer(base::sql::Connection& conn, std::string_view transfer_id) {
  // Matches the id alone. The sequence check has already required every staged row to agree with
  // the chunk's source.
  auto stmt = conn.cached("DELETE FROM pending_cloud_chunks WHERE transfer_id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, transfer_id);
  return stmt->run();
}

// Commits the refusal's purge and answers with `result`.
Result<CloudChunkResult> commit_with(base::sql::Transaction& tx, CloudChunkResult result) {
  // If the commit fails, the store error replaces the refusal.
  if (auto s = tx.commit(); !s) return fail(s.error());
  return result;
}

// Injection claims ----------------------------------------------------------

Status purge_injections(base::sql::Connection& conn, int64_t now) {
  auto stmt = conn.cached(
      "DELETE FROM pending_injections WHERE expires_at<? OR consumed_at IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, now);
  return stmt->run();
}

// Deletes the live row of `token` for `target` and returns it.
Result<std::optional<ClaimedInjection>> take_injection(base::sql::Connection& conn,
                                                       std::string_view token, SourceId target,
                                                       int64_t now) {
  auto stmt = conn.cached(
      "DELETE FROM pending_injections WHERE token=?1 AND target_source_id=?2 AND "
      "expires_at>=?3 RETURNING handoff_id,target_source_id,payload_text");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, token).bind(2, target.as_str()).bind(3, now);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // No live row for this token and target gives an empty claim, not an error.
  if (!*row) return std::optional<ClaimedInjection>();
  auto handoff_id = stmt->column_text(0);
  if (!handoff_id) return fail(handoff_id.error());
  auto slug = stmt->column_text(1);
  if (!slug) return fail(slug.error());
  auto payload = stmt->column_text(2);
  if (!payload) return fail(payload.error());
  // The stored target slug is parsed back; an unknown slug fails the claim.
  auto source = SourceId::from_str(*slug);
  if (!source) return fail(source.error());
  // The token is the primary key: step to the end so the statement is done.
  if (auto done = stmt->step(); !done) return fail(done.error());
  return ClaimedInjection{std::string(token), std::move(*handoff_id), std::move(*payload),
                          *source};
}

}  // namespace

Result<std::vector<SourceId>> enabled_cloud_in(base::sql::Connection& conn) {
  auto stmt = conn.cached("SELECT id FROM app_sources WHERE kind = 'cloud' AND enabled != 0");
  if (!stmt) return fail(stmt.error());
  auto ids = text_column(*stmt);
  if (!ids) return fail(ids.error());
  std::vector<SourceId> enabled;
  // The result follows SourceId::all() order, not row order, and rows whose id is no known
  // SourceId are dropped.
  for (SourceId source : SourceId::all()) {
    if (std::find(ids->begin(), ids->end(), source.as_str()) != ids->end()) enabled.push_back(source);
  }
  return enabled;
}

Result<StoredCapture> QuorvelDb::store_cloud_in(base::sql::Connection& conn,
                                                const IngestConversation& c, bool metadata_only,
                                                std::optional<std::string_view> handoff_id) {
  StoredCapture stored;
  // A metadata-only capture is seeded without its messages and links no thread, so `thread_id`
  // stays empty. A full capture is upserted and linked to a thread.
  if (metadata_only) {
    auto id = seed_metadata_in(conn, without_messages(c));
    if (!id) return fail(id.error());
    stored.conversation_id = std::move(*id);
  } else {
    auto id = upsert_in(conn, c, /*upstream_deleted=*/false);
    if (!id) return fail(id.error());
    stored.conversation_id = std::move(*id);
    std::optional<std::string> carried;
    // With no handoff id given, one carried in the capture itself is used. `carried` keeps that
    // string alive while `handoff_id` views it through the link.
    if (!handoff_id) {
      carried = carried_handoff_id(c);
      if (carried) handoff_id = *carried;
    }
    auto thread = link_in(conn, *clock_, stored.conversation_id, c.source_id, handoff_id);
    if (!thread) return fail(thread.error());
    stored.thread_id = std::move(*thread);
  }
  // A capture of either kind marks its source as captured at the clock's current time.
  if (auto s = mark_source_captured(conn, c.source_id, clock_->now_ms()); !s) return fail(s.error());
  return stored;
}

Result<std::optional<StoredCapture>> QuorvelDb::upsert_cloud_conversation_if_enabled(
    const IngestConversation& c, bool metadata_only, std::optional<std::string_view> handoff_id) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  auto enabled = enabled_cloud_in(conn_);
  if (!enabled) return fail(enabled.error());
  // A disabled source is answered with an empty result rather than an error, and nothing is
  // written.
  if (!contains(*enabled, c.source_id)) {
    tx->rollback();
    return std::optional<StoredCapture>();
  }
  auto stored = store_cloud_in(conn_, c, metadata_only, handoff_id);
  if (!stored) return fail(stored.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  return std::optional<StoredCapture>(std::move(*stored));
}

Result<std::vector<SourceId>> QuorvelDb::enabled_cloud_source_ids() {
  // Deferred, since it only reads; the transaction gives the query one consistent snapshot.
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kDeferred);
  if (!tx) return fail(tx.error());
  auto enabled = enabled_cloud_in(conn_);
  if (!enabled) return fail(enabled.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  return enabled;
}

Result<InjectionClaim> QuorvelDb::claim_pending_injection(std::string_view token, SourceId target,
                                                          size_t max_reply_bytes) {
  // Non-cloud targets are refused before any transaction opens.
  if (!target.is_cloud()) return fail("invalid_target_source");
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  const int64_t now = clock_->now_ms();
  // The commit below keeps this purge even when no row is claimed.
  if (auto s = purge_injections(conn_, now); !s) return fail(s.error());
  auto taken = take_injection(conn_, token, target, now);
  if (!taken) return fail(taken.error());
  InjectionClaim claim;
  if (*taken) {
    const ClaimedInjection& found = **taken;
    // Size is measured on the encoded reply that would be sent. Rolling back when it exceeds
    // max_reply_bytes undoes the purge and the delete, so the injection stays claimable.
    const size_t reply_bytes = injection_reply::encode_found(found.handoff_id, found.payload_text,
                                                             found.target_source_id.as_str())
                                   .size();
    if (reply_bytes > max_reply_bytes) {
      tx->rollback();
      return InjectionClaim{InjectionClaim::Kind::kReplyTooLarge, {}};
    }
    claim = InjectionClaim{InjectionClaim::Kind::kClaimed, std::move(**taken)};
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  return claim;
}

Result<int64_t> QuorvelDb::record_extension_heartbeat() {
  const int64_t now = clock_->now_ms();
  // Stored as the current time in milliseconds, as decimal text, and the same value is returned.
  if (auto s = put_setting_in(conn_, "extension_last_heartbeat_at", std::to_string(now), now);
      !s) {
    return fail(s.error());
  }
  return now;
}

Result<CloudChunkResult> QuorvelDb::stage_cloud_chunk(const CloudChunk& chunk,
                                                      const ChunkAssembler& assemble) {
  using Kind = CloudChunkResult::Kind;
  // Malformed chunks are refused before the transaction, so nothing is purged for them.
  if (!well_formed(chunk)) return rejected("invalid_chunk");
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  const int64_t now = clock_->now_ms();
  // Expired transfers are purged first, so they never block the sequence, size or in-flight checks
  // below. Every refusal commits this purge.
  if (auto s = purge_chunks(conn_, now); !s) return fail(s.error());

  auto enabled = enabled_cloud_in(conn_);
  if (!enabled) return fail(enabled.error());
  if (!contains(*enabled, chunk.source_id)) {
    // A disabled source's chunk discards its transfer's staged rows and is answered
    // kSourceDisabled, not refused.
    if (auto s = drop_transfer_of_source(conn_, chunk); !s) return fail(s.error());
    return commit_with(*tx, outcome(Kind::kSourceDisabled));
  }

  auto summary = summarize_transfer(conn_, chunk);
  if (!summary) return fail(summary.error());
  // Chunks must arrive in order and agree with every staged row. Example: with 0 and 1 staged,
  // only index 2 passes; a repeated 1, a jump to 3, or an index 2 with a different title is
  // refused. The staged rows are kept.
  if (summary->matching != summary->staged || summary->staged != chunk.chunk_index) {
    return commit_with(*tx, rejected("invalid_chunk_sequence"));
  }
  // The larger of frame size and JSON size counts toward the total and is stored as payload_bytes.
  // Example: frame 900, JSON 1000 counts 1000.
  const uint64_t bytes = std::max<uint64_t>(chunk.frame_bytes, chunk.messages_json.size());
  if (saturating_add(summary->bytes, bytes) > kMaxTransferBytes) {
    return commit_with(*tx, rejected("transfer_too_large"));
  }
  // Only a first chunk opens a transfer, so only it is checked against kMaxTransfersInFlight.
  if (summary->staged == 0) {
    auto in_flight = transfers_in_flight(conn_);
    if (!in_flight) return fail(in_flight.error());
    if (*in_flight >= static_cast<uint64_t>(kMaxTransfersInFlight)) {
      return commit_with(*tx, rejected("too_many_transfers"));
    }
  }
  // Every chunk takes the first chunk's created_at, so the transfer ages from its start and the
  // purge drops all its rows together.
  if (auto s = insert_chunk(conn_, chunk, bytes, summary->first_staged_at.value_or(now)); !s) {
    return fail(s.error());
  }
  // Example: with total 3, index 1 is buffered and index 2 goes on to assembly.
  if (chunk.chunk_index + 1 < chunk.total_chunks) return commit_with(*tx, outcome(Kind::kBuffered));

  auto texts = staged_texts(conn_, chunk.transfer_id);
  if (!texts) return fail(texts.error());
  // Staged rows are removed before assembly, so an assembler refusal, committed with its code,
  // also discards the transfer.
  if (auto s = remove_transfer(conn_, chunk.transfer_id); !s) return fail(s.error());
  auto assembled = assemble(std::move(*texts));
  if (!assembled) return commit_with(*tx, rejected(assembled.error()));
  // A capture naming another source or conversation fails as a store error rather than a refusal.
  if (assembled->source_id != chunk.source_id || assembled->external_id != chunk.external_id) {
    return fail("chunk identity mismatch");
  }
  auto stored = store_cloud_in(conn_, *assembled, chunk.metadata_only, chunk.handoff_id);
  if (!stored) return fail(stored.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  return CloudChunkResult{Kind::kStored, {}, std::move(*stored)};
}

// Runs outside any transaction, at the clock's current time.
Status QuorvelDb::purge_expired_cloud_chunks() { return purge_chunks(conn_, clock_->now_ms()); }

}  // namespace quorvel::store
