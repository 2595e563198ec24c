// The run-time state of the 12 sources and the browser extension's records.
//
// A source's kind, capability and MCP support follow from its position in
// the SourceId order, never from its row; the row holds what changes at run
// time. The list always has 12 entries, whatever rows exist.
//
// `last_scan_note` holds, as JSON, what the source's last scan could not
// read (store::ScanNote) beside `last_error_code`, which keeps its meaning:
// the code of a failed scan, NULL after a scan that did not fail, also one
// that skipped files. The note carries its scan's time, so a scan by a
// program that writes only the time and the code leaves no stale note
// behind in the list. A scan's time, code and note go into the row in one
// statement, so scans that overlap leave the row with the three values of
// one of them, never one scan's time beside another's note.
#include <array>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "store/db.h"

namespace quorvel::store {
namespace {

struct SourceRow {
  bool enabled = false;
  bool mcp_configured = false;
  bool install_detected = false;
  std::optional<int64_t> last_scan_at;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_scan_note;  // its JSON
};

using PerSource = std::array<uint64_t, SourceId::kCount>;

Result<PerSource> live_counts(base::sql::Connection& conn) {
  auto stmt = conn.cached(
      "SELECT source_id, COUNT(*) FROM conversations WHERE soft_deleted = 0 AND "
      "upstream_deleted = 0 GROUP BY source_id");
  if (!stmt) return fail(stmt.error());
  PerSource counts{};
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return counts;
    auto slug = stmt->column_text(0);
    if (!slug) return fail(slug.error());
    auto n = stmt->column_i64(1);
    if (!n) return fail(n.error());
    if (auto source = SourceId::from_str(*slug)) counts[source->position()] = static_cast<uint64_t>(*n);
  }
}

Result<SourceRow> read_source_row(const base::sql::Statement& stmt) {
  SourceRow r;
  auto enabled = stmt.column_bool(1);
  if (!enabled) return fail(enabled.error());
  auto mcp = stmt.column_bool(2);
  if (!mcp) return fail(mcp.error());
  auto installed = stmt.column_bool(3);
  if (!installed) return fail(installed.error());
  auto scanned = stmt.column_opt_i64(4);
  if (!scanned) return fail(scanned.error());
  auto code = stmt.column_opt_text(5);
  if (!code) return fail(code.error());
  auto note = stmt.column_opt_text(6);
  if (!note) return fail(note.error());
  r.enabled = *enabled;
  r.mcp_configured = *mcp;
  r.install_detected = *installed;
  r.last_scan_at = *scanned;
  r.last_error_code = std::move(*code);
  r.last_scan_note = std::move(*note);
  return r;
}

Result<std::array<SourceRow, SourceId::kCount>> source_rows(base::sql::Connection& conn) {
  auto stmt = conn.cached(
      "SELECT id, enabled, mcp_configured, install_detected, last_scan_at, last_error_code, "
      "last_scan_note FROM app_sources");
  if (!stmt) return fail(stmt.error());
  std::array<SourceRow, SourceId::kCount> rows{};
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return rows;
    auto slug = stmt->column_text(0);
    if (!slug) return fail(slug.error());
    auto source = SourceId::from_str(*slug);
    if (!source) continue;
    auto r = read_source_row(*stmt);
    if (!r) return fail(r.error());
    rows[source->position()] = std::move(*r);
  }
}

// The text of a settings row, or none when it is absent or not text.
Result<std::optional<std::string>> setting_text(base::sql::Connection& conn, std::string_view sql) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row || stmt->column_type(0) != SQLITE_TEXT) return std::optional<std::string>();
  auto text = stmt->column_text(0);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The stored run-time values of `source`; none when its row is missing.
Result<std::optional<SourceRow>> stored_source_row(base::sql::Connection& conn, SourceId source) {
  auto stmt = conn.cached(
      "SELECT id, enabled, mcp_configured, install_detected, last_scan_at, last_error_code, "
      "last_scan_note FROM app_sources WHERE id = ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, source.as_str());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SourceRow>();
  auto r = read_source_row(*stmt);
  if (!r) return fail(r.error());
  return std::optional<SourceRow>(std::move(*r));
}

// The note a row holds for its last scan; none when absent, not a note, or
// left by an earlier scan than the row's last.
std::optional<ScanNote> current_note(const SourceRow& row) {
  if (!row.last_scan_note || !row.last_scan_at) return std::nullopt;
  auto json = base::json::parse_strict(*row.last_scan_note);
  if (!json) return std::nullopt;
  auto note = ScanNote::from_json(*json);
  if (!note || note->scanned_at != *row.last_scan_at) return std::nullopt;
  return note;
}

std::optional<std::string> note_json(const std::optional<ScanNote>& note) {
  if (!note) return std::nullopt;
  return base::json::dump_ordered(note->to_json());
}

// A column of a source's row and the value to write into it.
struct ColumnWrite {
  std::string_view column;
  std::variant<bool, int64_t, std::optional<std::string>> value;
};

// Writes `writes` and `updated_at` into the row of `source` in one
// statement: all of them, or, when it fails, none.
Status write_columns(base::sql::Connection& conn, SourceId source,
                     const std::vector<ColumnWrite>& writes, int64_t now) {
  std::string sets;
  for (size_t i = 0; i < writes.size(); ++i) sets += fmt::format("{} = ?{}, ", writes[i].column, i + 1);
  const int n = static_cast<int>(writes.size());
  auto stmt = conn.cached(fmt::format("UPDATE app_sources SET {}updated_at = ?{} WHERE id = ?{}",
                                      sets, n + 1, n + 2));
  if (!stmt) return fail(stmt.error());
  for (int i = 0; i < n; ++i) {
    std::visit([&](const auto& value) { stmt->bind(i + 1, value); }, writes[i].value);
  }
  stmt->bind(n + 1, now).bind(n + 2, source.as_str());
  return stmt->run();
}

}  // namespace

Result<std::vector<AppSourceInfo>> QuorvelDb::list_sources_filtered() {
  auto counts = live_counts(conn_);
  if (!counts) return fail(counts.error());
  auto rows = source_rows(conn_);
  if (!rows) return fail(rows.error());
  std::vector<AppSourceInfo> out;
  out.reserve(SourceId::kCount);
  for (SourceId s : SourceId::all()) {
    SourceRow& row = (*rows)[s.position()];
    AppSourceInfo info;
    info.id = s;
    info.kind = s.kind();
    info.capability = s.capability();
    info.milestone = std::string(s.milestone());
    info.enabled = row.enabled;
    info.mcp_supported = s.mcp_capable();
    info.mcp_configured = row.mcp_configured;
    info.install_detected = row.install_detected;
    info.conversation_count = (*counts)[s.position()];
    info.last_scan_at = row.last_scan_at;
    info.last_error_code = std::move(row.last_error_code);
    info.last_scan_note = current_note(row);
    out.push_back(std::move(info));
  }
  return out;
}

Status QuorvelDb::update_source_runtime_status(SourceId source, const SourceRuntimeStatus& status) {
  // Only what differs from the stored row is written: a refresh that finds
  // nothing changed writes nothing and needs no write lock.
  auto stored = stored_source_row(conn_, source);
  if (!stored) return fail(stored.error());
  if (!*stored) return {};  // no row to update
  const SourceRow& now_stored = **stored;
  std::vector<ColumnWrite> writes;
  if (const auto& v = status.install_detected; v && *v != now_stored.install_detected) {
    writes.push_back({"install_detected", *v});
  }
  if (const auto& v = status.mcp_configured; v && *v != now_stored.mcp_configured) {
    writes.push_back({"mcp_configured", *v});
  }
  // The scan's values go together whenever one of them changed: the row
  // read above may already be another scan's, and a value left out because
  // it matched that row would pair this scan's time with the other's note.
  std::optional<std::string> note;
  if (status.last_scan_note) note = note_json(*status.last_scan_note);
  const bool scan_changed =
      (status.last_scan_at && now_stored.last_scan_at != *status.last_scan_at) ||
      (status.last_error_code && now_stored.last_error_code != *status.last_error_code) ||
      (status.last_scan_note && now_stored.last_scan_note != note);
  if (scan_changed) {
    if (status.last_scan_at) writes.push_back({"last_scan_at", *status.last_scan_at});
    if (status.last_error_code) writes.push_back({"last_error_code", *status.last_error_code});
    if (status.last_scan_note) writes.push_back({"last_scan_note", note});
  }
  if (writes.empty()) return {};
  return write_columns(conn_, source, writes, clock_->now_ms());
}

Status QuorvelDb::set_source_enabled(SourceId source, bool enabled) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  if (enabled && source.capability() == SourceCapability::kPushOnly) return fail("source_push_only");
  auto stmt = conn_.cached(
      enabled ? "UPDATE app_sources SET enabled = 1, updated_at = ?1 WHERE id = ?2 AND enabled = 0"
              : "UPDATE app_sources SET enabled = 0, updated_at = ?1 WHERE id = ?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, clock_->now_ms()).bind(2, source.as_str());
  if (auto s = stmt->run(); !s) return s;
  return tx->commit();
}

Status QuorvelDb::save_extension_id(std::string_view extension_id) {
  return put_setting_in(conn_, "chrome_extension_id",
                        base::json::dump_compact(std::string(extension_id)), clock_->now_ms());
}

Result<std::optional<std::string>> QuorvelDb::get_saved_extension_id() {
  auto text = setting_text(conn_, "SELECT value_json FROM settings WHERE key = 'chrome_extension_id'");
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>();
  auto v = base::json::parse_strict(**text);
  if (!v) return std::optional<std::string>();
  auto id = base::json::as_string(*v);
  if (!id) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*id));
}

Result<std::optional<int64_t>> QuorvelDb::get_extension_heartbeat() {
  auto text =
      setting_text(conn_, "SELECT value_json FROM settings WHERE key = 'extension_last_heartbeat_at'");
  if (!text) return fail(text.error());
  if (!*text) return std::optional<int64_t>();
  auto v = base::json::parse_strict(**text);
  if (!v) return std::optional<int64_t>();
  auto at = base::json::as_i64(*v);
  if (!at) return std::optional<int64_t>();
  return std::optional<int64_t>(*at);
}

}  // namespace quorvel::store
