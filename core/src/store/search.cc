// Listing live conversations, reading one conversation, and searching.
//
// The list, the summary read and the detail read run their own statements:
// the summary columns (`kSummarySelect`) of the live conversations,
// pinned first then newest, or of one id, and a conversation's messages in
// order. A search gives the rows of the ranked full-text statement
// (full_text_search.cc) when every token has at least 3 characters and it
// finds something, else the rows of the lowered substring statement, a LIKE
// test per token (substring_search.cc). The hits' summaries are read in one
// statement. All statements of one search run in one read transaction.
// Results are capped at 500.
#include <algorithm>
#include <unordered_map>

#include "base/json.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/search_paths.h"

namespace quorvel::store {
namespace {

// Reads the typed columns of a summary row in order; the first type error
// sticks and is reported once at the end.
class RowReader {
 public:
  explicit RowReader(const base::sql::Statement& row) : row_(row) {}

  std::string text(int i) { return take(row_.column_text(i)); }
  std::optional<std::string> opt_text(int i) { return take(row_.column_opt_text(i)); }
  int64_t i64(int i) { return take(row_.column_i64(i)); }
  std::optional<int64_t> opt_i64(int i) { return take(row_.column_opt_i64(i)); }
  bool flag(int i) { return take(row_.column_bool(i)); }
  const std::optional<Error>& error() const { return error_; }

 private:
  template <typename T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    if (!error_) error_ = r.error();
    return T{};
  }
  const base::sql::Statement& row_;
  std::optional<Error> error_;
};

}  // namespace

const std::string_view kSummarySelect =
    "SELECT c.id, c.source_id, c.external_id, c.title, c.display_title, c.project_label,\n"
    "  c.preview_text, c.message_count, c.first_message_at, c.last_message_at, c.pinned,\n"
    "  c.favorited, c.archived, c.user_note, c.tags_json, c.redacted_total,\n"
    "  c.partial_warnings_json,\n"
    "  EXISTS(SELECT 1 FROM memory_cards mc WHERE mc.conversation_id = c.id) AS has_mc,\n"
    "  (SELECT tt.id FROM task_thread_items tti JOIN task_threads tt ON tt.id = tti.thread_id\n"
    "   WHERE tti.conversation_id = c.id LIMIT 1) AS thread_id,\n"
    "  (SELECT tt.title FROM task_thread_items tti JOIN task_threads tt ON tt.id = tti.thread_id\n"
    "   WHERE tti.conversation_id = c.id LIMIT 1) AS thread_title\n"
    "FROM conversations c";

std::vector<std::string> string_list(std::string_view json_text) {
  auto v = base::json::parse_strict(json_text);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<ConversationSummary> map_summary_row(const base::sql::Statement& row) {
  RowReader r(row);
  ConversationSummary s;
  s.id = r.text(0);
  s.source_id = SourceId::from_str(r.text(1)).value_or(SourceId::kCodex);
  s.external_id = r.text(2);
  s.title = r.text(3);
  s.display_title = r.opt_text(4);
  s.project_label = r.opt_text(5);
  s.preview_text = r.text(6);
  s.message_count = static_cast<uint64_t>(r.i64(7));
  s.first_message_at = r.i64(8);
  s.last_message_at = r.i64(9);
  s.pinned = r.flag(10);
  s.favorited = r.flag(11);
  s.archived = r.flag(12);
  s.user_note = r.text(13);
  s.tags = string_list(r.text(14));
  s.redacted_count = static_cast<uint64_t>(r.i64(15));
  s.partial_warnings = string_list(r.text(16));
  s.has_memory_card = r.flag(17);
  s.thread_id = r.opt_text(18);
  s.thread_title = r.opt_text(19);
  if (r.error()) return fail(*r.error());
  return s;
}

Result<std::vector<ConversationSummary>> collect_summaries(base::sql::Statement& stmt) {
  std::vector<ConversationSummary> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto summary = map_summary_row(stmt);
    if (!summary) return fail(summary.error());
    out.push_back(std::move(*summary));
  }
}

std::vector<Hit> best_first(std::vector<TimedHit> found, size_t limit) {
  std::vector<size_t> order(found.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const TimedHit& x = found[a];
    const TimedHit& y = found[b];
    if (x.standing != y.standing) return x.standing > y.standing;
    if (x.at != y.at) return x.at > y.at;
    return a < b;
  });
  std::vector<Hit> hits;
  for (size_t i = 0; i < order.size() && i < limit; ++i) {
    hits.push_back(std::move(found[order[i]].hit));
  }
  return hits;
}

namespace {

constexpr size_t kMaxResults = 500;


// Search tokens: pieces between runs of white space. U+0000 separates tokens
// too: the full-text query syntax cannot carry it inside a phrase.
std::vector<std::string> search_tokens(std::string_view text) {
  const std::string valid = base::utf8::repair(text);
  std::vector<std::string> tokens;
  std::string current;
  for (size_t i = 0, len = 0; i < valid.size(); i += len) {
    char32_t c = base::utf8::decode_at(valid, i, &len);
    if (c == 0 || base::utf8::is_white_space(c)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current.append(valid, i, len);
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

FilterClauses filter_clauses(std::optional<SourceId> keep, std::optional<SourceId> exclude,
                             const ConversationListQuery* filters) {
  FilterClauses f;
  if (filters) {
    if (filters->pinned_only) f.sql += " AND c.pinned=1";
    if (filters->favorited_only) f.sql += " AND c.favorited=1";
    if (!filters->include_archived) f.sql += " AND c.archived=0";
  }
  if (keep) {
    f.sql += " AND c.source_id = ?";
    f.slug = keep->as_str();
  } else if (exclude) {
    f.sql += " AND c.source_id != ?";
    f.slug = exclude->as_str();
  }
  return f;
}

bool has_short_token(const std::vector<std::string>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const std::string& t) {
    return base::utf8::count_chars(t) < kMinFullTextChars;
  });
}

// The summaries of the hits that are still live, read in one statement,
// in hit order with their scores.
Result<std::vector<SearchCandidate>> candidates(base::sql::Connection& conn,
                                                std::vector<Hit> hits) {
  std::vector<SearchCandidate> out;
  if (hits.empty()) return out;
  nlohmann::json ids = nlohmann::json::array();
  for (const Hit& h : hits) ids.push_back(h.id);
  // The unary plus keeps the flags out of the index choice, so the ids are
  // looked up one by one instead of scanning every live conversation.
  static const std::string sql =
      std::string(kSummarySelect) +
      "\nWHERE c.id IN (SELECT value FROM json_each(?1))"
      " AND +c.soft_deleted = 0 AND +c.upstream_deleted = 0";
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, base::json::dump_compact(ids));
  auto summaries = collect_summaries(*stmt);
  if (!summaries) return fail(summaries.error());
  std::unordered_map<std::string, ConversationSummary*> by_id;
  for (ConversationSummary& s : *summaries) by_id.emplace(s.id, &s);
  for (const Hit& h : hits) {
    auto it = by_id.find(h.id);
    if (it == by_id.end()) continue;  // no longer live
    out.push_back({std::move(*it->second), h.score});
    by_id.erase(it);
  }
  return out;
}

// The search of `tokens` on one state of the store.
Result<std::vector<SearchCandidate>> search_in(base::sql::Connection& conn,
                                               const std::vector<std::string>& tokens,
                                               const FilterClauses& f, size_t limit) {
  std::vector<Hit> hits;
  if (!has_short_token(tokens)) {
    auto found = full_text_hits(conn, tokens, f, limit);
    if (!found) return fail(found.error());
    hits = std::move(*found);
  }
  if (hits.empty()) {
    auto found = substring_hits(conn, tokens, f, limit);
    if (!found) return fail(found.error());
    hits = std::move(*found);
  }
  if (hits.size() > limit) hits.resize(limit);
  return candidates(conn, std::move(hits));
}

std::string list_statement(const ConversationListQuery& q) {
  std::string sql(kSummarySelect);
  sql += "\nWHERE c.soft_deleted = 0 AND c.upstream_deleted = 0";
  if (q.source_id) sql += " AND c.source_id = ?";
  if (q.pinned_only) sql += " AND c.pinned = 1";
  if (q.favorited_only) sql += " AND c.favorited = 1";
  if (!q.include_archived) sql += " AND c.archived = 0";
  sql += " ORDER BY c.pinned DESC, c.last_message_at DESC LIMIT ?";
  return sql;
}

}  // namespace

Result<std::vector<ConversationSummary>> QuorvelDb::list_conversations(
    const ConversationListQuery& q) {
  const std::string search = q.search ? base::utf8::repair(*q.search) : std::string();
  if (std::string_view trimmed = base::utf8::trim(search); !trimmed.empty()) {
    auto found = search_filtered(trimmed, q.source_id, std::nullopt, q.limit, &q);
    if (!found) return fail(found.error());
    std::vector<ConversationSummary> out;
    out.reserve(found->size());
    for (auto& c : *found) out.push_back(std::move(c.summary));
    return out;
  }
  auto stmt = conn_.cached(list_statement(q));
  if (!stmt) return fail(stmt.error());
  int p = 1;
  if (q.source_id) stmt->bind(p++, q.source_id->as_str());
  stmt->bind(p, static_cast<int64_t>(std::clamp<size_t>(q.limit, 1, kMaxResults)));
  return collect_summaries(*stmt);
}

Result<std::vector<SearchCandidate>> QuorvelDb::search_filtered(
    std::string_view text, std::optional<SourceId> keep, std::optional<SourceId> exclude,
    size_t limit, const ConversationListQuery* filters) {
  const std::vector<std::string> tokens = search_tokens(text);
  if (tokens.empty()) return std::vector<SearchCandidate>();
  // The counts, ranks, joins and summaries of one search read one state of
  // the store, while others go on writing: in a read transaction of the
  // search's own, or in the one the caller holds.
  std::optional<base::sql::Transaction> tx;
  if (!conn_.in_transaction()) {
    auto begun = base::sql::Transaction::begin(conn_, base::sql::TxMode::kDeferred);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  auto found = search_in(conn_, tokens, filter_clauses(keep, exclude, filters),
                         std::min(limit, kMaxResults));
  if (!found || !tx) return found;
  if (auto s = tx->commit(); !s) return fail(s.error());
  return found;
}

Result<std::optional<ConversationSummary>> QuorvelDb::get_conversation_summary(std::string_view id) {
  static const std::string sql =
      std::string(kSummarySelect) +
      "\nWHERE c.id = ?1 AND c.soft_deleted = 0 AND c.upstream_deleted = 0";
  auto stmt = conn_.cached(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ConversationSummary>();
  auto summary = map_summary_row(*stmt);
  if (!summary) return fail(summary.error());
  return std::optional<ConversationSummary>(std::move(*summary));
}

Result<std::optional<ConversationDetail>> QuorvelDb::get_conversation_detail(std::string_view id) {
  auto summary = get_conversation_summary(id);
  if (!summary) return fail(summary.error());
  if (!*summary) return std::optional<ConversationDetail>();
  ConversationDetail detail{std::move(**summary), {}};
  auto stmt = conn_.cached(
      "SELECT seq, role, content_raw, content_redacted, redacted_count, created_at\n"
      "  FROM messages WHERE conversation_id = ?1 ORDER BY seq ASC");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    RowReader r(*stmt);
    ConversationMessage m;
    m.seq = static_cast<uint64_t>(r.i64(0));
    m.role = r.text(1);
    m.content_raw = r.text(2);
    m.content_redacted = r.text(3);
    m.redacted_count = static_cast<uint64_t>(r.i64(4));
    m.created_at = r.opt_i64(5);
    if (r.error()) return fail(*r.error());
    detail.messages.push_back(std::move(m));
  }
  return std::optional<ConversationDetail>(std::move(detail));
}

}  // namespace quorvel::store