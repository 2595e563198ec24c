// The context server's read-only snapshot of the store and its reads.
#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "db.h"
#include "pack.h"
#include "redact.h"
#include "safe_open.h"
#include "snapshot.h"
#include "utf8.h"

namespace quorvel {
namespace {

// Passed to snapshot_database as the most bytes the copied database may take (536870912 bytes is
// 512 MiB).
constexpr uint64_t kSnapshotLimitBytes = 536870912;
// Characters charged per message on top of its text, both in the running total and in the row
// limit. With a budget of 1200, at most 1200 / 12 + 1 = 101 recent rows are fetched.
constexpr uint64_t kMessageOverheadChars = 12;
// Limit handed to list_recent_filtered, which clamps it into 1..20, so 3 stays 3.
constexpr uint64_t kRelatedSessions = 3;

// kHead keeps the start of a message and kTail keeps its end.
enum class ReadMode { kHead, kTail };

// Characters allowed between "[REDACTED:" and the closing "]" of a placeholder.
bool is_placeholder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-';
}

// Drops the part of a placeholder that a byte window cut through.
void repair_cut_placeholder(std::string& text, ReadMode mode) {
  // Head mode: the window cut the end. A placeholder is taken as cut only if nothing but
  // placeholder characters follows its "[REDACTED:" (10 bytes). A closing "]" fails that test, so
  // complete placeholders stay. "hi [REDACTED:ema" becomes "hi ".
  if (mode == ReadMode::kHead) {
    size_t at = text.rfind("[REDACTED:");
    if (at == std::string::npos) return;
    auto rest = std::string_view(text).substr(at + 10);
    if (std::all_of(rest.begin(), rest.end(), is_placeholder_char)) text.resize(at);
    return;
  }
  // Tail mode: the window cut the start. A leading run of placeholder characters that ends in "]"
  // is the end of a placeholder and is removed with its "]". "ACTED:email] ok" becomes " ok".
  size_t run = 0;
  while (run < text.size() && is_placeholder_char(text[run])) ++run;
  if (run < text.size() && text[run] == ']') text.erase(0, run + 1);
}

// Length of an incomplete UTF-8 sequence at the end of `s`, or 0.
size_t incomplete_tail(std::string_view s) {
  // Walks back over at most three continuation bytes to the lead byte, then compares the length
  // that byte announces with what is present. A tail of E2 82 needs 3 bytes but has 2, so 2 is
  // returned. A complete sequence returns 0.
  for (size_t back = 1; back <= std::min<size_t>(3, s.size()); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    return need > back ? back : 0;
  }
  return 0;
}

// Lets unique_ptr close the blob on every return path.
struct BlobCloser {
  void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
};

// Reads one stored redacted message through a byte window sized to the
// budget, repairs what the cut broke, redacts again and clips.
Result<ConversationMessage> read_windowed_message(sql::Connection& conn, const sql::Statement& row,
                                                  uint64_t budget, ReadMode mode) {
  // Column order is fixed by the caller's SELECT: rowid, seq, role, then the flag saying the
  // stored text is current.
  auto rowid = row.column_i64(0);
  if (!rowid) return fail(rowid.error());
  auto seq = row.column_i64(1);
  if (!seq) return fail(seq.error());
  auto role = row.column_text(2);
  if (!role) return fail(role.error());
  auto current = row.column_bool(3);
  if (!current) return fail(current.error());

  sqlite3_blob* raw = nullptr;
  // Opens content_redacted of this row read-only (flag 0).
  int rc = sqlite3_blob_open(conn.raw(), "main", "messages", "content_redacted", *rowid, 0, &raw);
  std::unique_ptr<sqlite3_blob, BlobCloser> blob(raw);
  if (rc != SQLITE_OK) return fail(fmt::format("cannot open redacted message: {}", rc));
  const uint64_t size = static_cast<uint64_t>(sqlite3_blob_bytes(blob.get()));
  // Up to four UTF-8 bytes for each of budget + 1 characters, plus 128 bytes. A budget of 1000
  // gives 4132 bytes.
  const uint64_t window = (budget + 1) * 4 + 128;
  // Only rows flagged current are windowed. Other rows are read in full before they are redacted
  // again.
  const uint64_t n = *current ? std::min(window, size) : size;
  const bool cut = n < size;
  std::string text(n, '\0');
  // Tail mode reads the last n bytes: a size of 10000 with n = 4132 starts at offset 5868.
  int offset = static_cast<int>(mode == ReadMode::kTail ? size - n : 0);
  rc = sqlite3_blob_read(blob.get(), text.data(), static_cast<int>(n), offset);
  if (rc != SQLITE_OK) return fail(fmt::format("cannot read redacted message: {}", rc));
  // The blob is closed as soon as its bytes are copied.
  blob.reset();

  // A tail window can begin inside a character, so up to three leading continuation bytes are
  // dropped.
  if (cut && mode == ReadMode::kTail) {
    size_t drop = 0;
    while (drop < 3 && drop < text.size() && (static_cast<unsigned char>(text[drop]) & 0xC0) == 0x80) ++drop;
    text.erase(0, drop);
  }
  // A head window can end inside a character, so its partial last sequence is removed.
  if (cut && mode == ReadMode::kHead) text.resize(text.size() - incomplete_tail(text));
  // Whatever the trimming leaves must be valid UTF-8, or the whole read fails.
  if (!utf8::is_valid(text)) return fail("invalid UTF-8 in stored message");
  if (cut) repair_cut_placeholder(text, mode);
  std::string redacted = redact::redact(text);

  ConversationMessage m;
  m.seq = static_cast<uint64_t>(*seq);
  m.role = std::move(*role);
  // Keeps budget + 1 characters, one more than the budget: the end in tail mode, the start in head
  // mode.
  m.content_redacted =
      redact::clip_chars(redacted, budget + 1, /*from_tail=*/mode == ReadMode::kTail);
  return m;
}

// Returns the seq of the earliest user message, or an empty optional when the conversation has
// none.
Result<std::optional<int64_t>> first_user_seq(sql::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(
      "SELECT seq FROM messages WHERE conversation_id=? AND role='user' ORDER BY seq LIMIT 1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  auto seq = stmt->column_i64(0);
  if (!seq) return fail(seq.error());
  return std::optional<int64_t>(*seq);
}

}  // namespace

// Queries run on a snapshot copy of the database, never on the file at `path`.
Result<QuorvelDb> QuorvelDb::open_read_only(const std::filesystem::path& path) {
  auto abs = sources::absolute_desktop_path(path);
  if (!abs) return fail(abs.error());
  std::filesystem::path parent = abs->parent_path();
  // The root path and a path with no parent directory are rejected before any directory is opened.
  if (parent.empty() || *abs == "/") return fail("missing database directory");
  auto dir = sources::open_directory(parent);
  if (!dir) return fail(dir.error());
  std::string name = abs->filename().string();
  if (name.empty()) return fail("missing database name");
  auto snap = sources::snapshot_database(dir->get(), name, kSnapshotLimitBytes);
  if (!snap) return fail(snap.error());
  // An empty result from the snapshot is reported as ENOENT.
  if (!*snap) return fail(Error::from_errno(ENOENT));

  // The copy's directory is kept on db beside the connection to the copy.
  auto [copy_dir, copy_conn] = std::move(**snap).into_parts();
  QuorvelDb db(std::move(*abs), std::move(copy_conn));
  db.snapshot_dir_ = std::move(copy_dir);
  sql::Connection& conn = db.conn_;
  if (auto s = conn.exec("PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY;"); !s) return fail(s.error());
  // Older schemas lack upstream_deleted. A temp view named conversations adds the column as 0.
  // Unqualified names resolve to the temp schema first, so later queries that filter on
  // c.upstream_deleted still run.
  auto has_column = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('conversations') WHERE name='upstream_deleted')");
  if (!has_column) return fail(has_column.error());
  if (!*has_column) {
    if (auto s = conn.exec(
            "CREATE TEMP VIEW conversations AS SELECT *,0 AS upstream_deleted FROM main.conversations");
        !s) {
      return fail(s.error());
    }
  }
  // Turned on only after the optional view exists. From here on the connection refuses statements
  // that change data.
  if (auto s = conn.exec("PRAGMA query_only=ON;"); !s) return fail(s.error());
  return db;
}

// Parameter numbers follow the order of the appended clauses. ?1 is exclude_id, and each later
// bare "?" takes the next number. The binds below must keep that same order.
Result<std::vector<ConversationSummary>> QuorvelDb::list_recent_filtered(
    std::string_view exclude_id, std::optional<SourceId> exclude, std::optional<SourceId> keep,
    uint64_t limit) {
  std::string sql =
      "SELECT c.id, c.source_id, c.external_id, c.title, c.display_title, c.project_label,\n"
      "                    c.preview_text, c.message_count, c.first_message_at, c.last_message_at,\n"
      "                    c.pinned, c.favorited, c.archived, c.user_note, c.tags_json, c.redacted_total,\n"
      "                    c.partial_warnings_json,\n"
      "                    EXISTS(SELECT 1 FROM memory_cards mc WHERE mc.conversation_id = c.id) AS has_mc,\n"
      "                    NULL, NULL\n"
      "             FROM conversations c\n"
      "             WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0 AND c.id != ?1";
  if (keep) sql += " AND c.source_id=?";
  if (exclude) sql += " AND c.source_id != ?";
  sql += " ORDER BY c.last_message_at DESC LIMIT ?";
  auto stmt = conn_.prepare(sql);
  if (!stmt) return fail(stmt.error());
  int i = 1;
  stmt->bind(i++, exclude_id);
  if (keep) stmt->bind(i++, keep->as_str());
  if (exclude) stmt->bind(i++, exclude->as_str());
  // The limit is clamped into 1..20: 0 becomes 1 and 50 becomes 20.
  stmt->bind(i, static_cast<int64_t>(std::clamp<uint64_t>(limit, 1, 20)));
  std::vector<ConversationSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // A step with no row ends the list.
    if (!*row) return out;
    auto summary = db::map_summary_row(*stmt);
    if (!summary) return fail(summary.error());
    out.push_back(std::move(*summary));
  }
}

Result<std::vector<SearchCandidate>> QuorvelDb::search_conversations(std::string_view query,
                                                                     std::optional<SourceId> keep,
                                                                     std::optional<SourceId> exclude,
                                                                     uint64_t limit) {
  return search_filtered(query, keep, exclude, std::clamp<uint64_t>(limit, 1, 50), nullptr);
}

// One deferred transaction holds every read, so all of them see the same state. An unknown id
// gives an empty optional, not an error.
Result<std::optional<std::string>> QuorvelDb::read_context_pack(std::string_view id,
                                                                std::optional<SourceId> client,
                                                                ReleaseLocale locale,
                                                                uint64_t budget_in) {
  const uint64_t budget = pack::clamp_budget(budget_in);
  auto tx = sql::Transaction::begin(conn_, sql::TxMode::kDeferred);
  if (!tx) return fail(tx.error());
  auto summary = get_conversation_summary(id);
  if (!summary) return fail(summary.error());
  if (!*summary) return std::optional<std::string>();
  auto first_user = first_user_seq(conn_, id);
  if (!first_user) return fail(first_user.error());
  // Without the fts_redacted_v5 setting, column 3 is the constant 0. Every message then counts as
  // not current and is read whole.
  auto marked = conn_.query_i64("SELECT EXISTS(SELECT 1 FROM settings WHERE key='fts_redacted_v5')");
  if (!marked) return fail(marked.error());
  const std::string columns = *marked ? "rowid,seq,role,redaction_version>=5" : "rowid,seq,role,0";

  ConversationDetail detail;
  detail.summary = std::move(**summary);
  {
    auto stmt = conn_.prepare("SELECT " + columns +
                              " FROM messages WHERE conversation_id=?1 AND seq IS NOT ?2 "
                              "ORDER BY seq DESC LIMIT ?3");
    if (!stmt) return fail(stmt.error());
    // IS NOT, unlike !=, gives true rather than NULL when a side is NULL. The row limit uses the
    // 12-character minimum each message adds to the total.
    stmt->bind(1, id).bind(2, *first_user).bind(3, static_cast<int64_t>(budget / kMessageOverheadChars + 1));
    uint64_t total = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto m = read_windowed_message(conn_, *stmt, budget, ReadMode::kTail);
      if (!m) return fail(m.error());
      total += utf8::count_chars(m->content_redacted) + kMessageOverheadChars;
      detail.messages.push_back(std::move(*m));
      // The message that pushes the total past the budget is kept. Reading stops after it.
      if (total > budget) break;
    }
  }
  // The first user message is read separately through a head window. It is added whether or not
  // the recent messages used up the budget.
  if (*first_user) {
    auto stmt = conn_.prepare("SELECT " + columns + " FROM messages WHERE conversation_id=? AND seq=?");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id).bind(2, **first_user);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto m = read_windowed_message(conn_, *stmt, budget, ReadMode::kHead);
      if (!m) return fail(m.error());
      detail.messages.push_back(std::move(*m));
    }
  }
  // Recent messages arrive newest first and the first user message last. Sorting by seq puts them
  // back in conversation order.
  std::stable_sort(detail.messages.begin(), detail.messages.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  // The client's source is passed as the excluded source, so related sessions come from other
  // sources. The current conversation is excluded too.
  auto related = list_recent_filtered(id, client, std::nullopt, kRelatedSessions);
  if (!related) return fail(related.error());
  auto card = get_memory_card(id);
  if (!card) return fail(card.error());
  // Commits after the last read. Rendering needs no database access.
  if (auto s = tx->commit(); !s) return fail(s.error());
  return std::optional<std::string>(
      pack::render_context_pack(detail, *related, *card, locale, /*desensitize=*/true, budget));
}

}  // namespace quorvel
