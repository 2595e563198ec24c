// Listing and searching live conversations, and reading one conversation.
//
// Search runs on the trigram full-text index: every token becomes a quoted
// phrase. A token of fewer than 3 characters cannot be found through
// trigrams, so such a search, and a full-text search that found nothing,
// run a substring search instead, with the rows of a LIKE test per token:
// tokens of 3 or more characters without wildcards (and without a trigram
// repeated many times) are looked up in the trigram index, and when every
// token is, SQLite ranks and limits the hits; otherwise the texts the
// indexed tokens leave are read once and the other tokens looked for in
// them here. Full-text matches are ranked as bm25 ranks them
// (store/fts_rank.h), and only the best are joined with their
// conversations, a batch at a time. Only live conversations have full-text
// rows, and every path also tests the deleted flags. The hits' summaries
// are read in one statement. All statements of one search run in one read
// transaction. Results are capped at 500.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"
#include "base/like_match.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/fts_rank.h"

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

std::string escape_like(std::string_view token) {
  std::string out = "%";
  out.reserve(token.size() + 2);
  for (char c : token) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

constexpr size_t kMaxResults = 500;
constexpr size_t kMinFullTextChars = 3;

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

// Every token must occur as a phrase: "tok" AND "tok" ... Each token is
// quoted, every double quote in it doubled.
std::vector<std::string> phrases_of(const std::vector<std::string>& tokens) {
  std::vector<std::string> phrases;
  phrases.reserve(tokens.size());
  for (const auto& t : tokens) {
    std::string phrase = "\"";
    for (char c : t) {
      if (c == '"') phrase.push_back('"');
      phrase.push_back(c);
    }
    phrase.push_back('"');
    phrases.push_back(std::move(phrase));
  }
  return phrases;
}

// The flag and source clauses shared by both search statements, and the
// source slug they bind (when any).
struct FilterClauses {
  std::string sql;
  std::optional<std::string_view> slug;
};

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

struct Hit {
  std::string id;
  double score;
};

// Steps `stmt` and collects (id, score) rows.
Result<std::vector<Hit>> collect_hits(base::sql::Statement& stmt) {
  std::vector<Hit> hits;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return hits;
    auto id = stmt.column_text(0);
    if (!id) return fail(id.error());
    double v = sqlite3_column_double(stmt.raw(), 1);
    hits.push_back({std::move(*id), v});
  }
}

// A hit, where it stands by its statement's order (higher first: the
// score, or a full-text hit's rank negated), and its conversation's last
// message time.
struct TimedHit {
  Hit hit;
  double standing;
  int64_t at;
};

// At most `limit` hits, the best standing first, then the newest; further
// ties keep the order given.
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

constexpr std::string_view kFullTextTable = "conversations_fts";
// bm25's weights by column: conversation_id, source_id, title_text,
// note_text, body_text.
constexpr double kRankWeights[] = {0.0, 0.0, 4.0, 2.0, 1.0};

// A full-text hit as its statement gives it: scored with its negated rank
// (higher is better); a NULL rank (an inconsistent index) reads as 0 and
// stands above every rank, as NULL sorts first.
TimedHit ranked_hit(std::string id, const RankedRow& row, int64_t at) {
  if (!row.rank) return {{std::move(id), 0.0}, std::numeric_limits<double>::infinity(), at};
  return {{std::move(id), -*row.rank}, -*row.rank, at};
}

// The live conversations of `rows` (given in rank order) that pass the
// filters, as hits in the order of their statement: by rank, newest
// first, then in the order given.
Result<std::vector<Hit>> hits_among(base::sql::Connection& conn, const std::vector<RankedRow>& rows,
                                    const FilterClauses& f) {
  std::string fts_rowids = "[";
  for (const RankedRow& r : rows) {
    if (fts_rowids.size() > 1) fts_rowids.push_back(',');
    fmt::format_to(std::back_inserter(fts_rowids), "{}", r.fts_rowid);
  }
  fts_rowids.push_back(']');
  // The joins run in the order written: the rows given, their ids from
  // the map table (reading them from the full-text row would load the
  // stored text), then the conversation.
  const std::string sql =
      "SELECT j.key, c.id, c.last_message_at\n"
      "  FROM json_each(?1) j\n"
      "  CROSS JOIN conversations_fts_map m ON m.fts_rowid = j.value\n"
      "  CROSS JOIN conversations c ON c.id = m.conversation_id\n"
      "  WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0" +
      f.sql;
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, fts_rowids);
  if (f.slug) stmt->bind(2, *f.slug);
  std::vector<TimedHit> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const int64_t key = sqlite3_column_int64(stmt->raw(), 0);
    auto id = stmt->column_text(1);
    if (!id) return fail(id.error());
    if (key < 0 || static_cast<size_t>(key) >= rows.size()) {
      return fail("full-text row out of range");
    }
    found.push_back(ranked_hit(std::move(*id), rows[key], sqlite3_column_int64(stmt->raw(), 2)));
  }
  const size_t all = found.size();
  return best_first(std::move(found), all);
}

// The first `limit` hits among the ranked rows (more when the last ones
// tie), read a batch of rows at a time: the first batch is `limit` rows,
// each next one twice the last, and none ends inside a run of equal ranks,
// so the order by rank, then newest first, holds across batches.
Result<std::vector<Hit>> first_hits(base::sql::Connection& conn, RankedMatches& ranked,
                                    const FilterClauses& f, size_t limit) {
  std::vector<Hit> hits;
  std::vector<RankedRow> rows;
  size_t batch = limit;
  for (size_t begin = 0; hits.size() < limit && begin < ranked.size(); batch *= 2) {
    size_t end = std::min(ranked.size(), begin + batch);
    while (end < ranked.size() && ranked.at(end).rank == ranked.at(end - 1).rank) ++end;
    rows.clear();
    for (size_t i = begin; i < end; ++i) rows.push_back(ranked.at(i));
    auto found = hits_among(conn, rows, f);
    if (!found) return fail(found.error());
    std::move(found->begin(), found->end(), std::back_inserter(hits));
    begin = end;
  }
  return hits;
}

Result<std::vector<Hit>> full_text_hits(base::sql::Connection& conn,
                                        const std::vector<std::string>& tokens,
                                        const FilterClauses& f, size_t limit) {
  if (limit == 0) return std::vector<Hit>();
  auto ranked = rank_matches(conn, kFullTextTable, phrases_of(tokens), kRankWeights);
  if (!ranked) return fail(ranked.error());
  auto hits = first_hits(conn, *ranked, f, limit);
  if (!hits) return fail(hits.error());
  if (hits->size() > limit) hits->resize(limit);
  return hits;
}

// How a token is tested in the substring search. LIKE is case-insensitive
// for ASCII letters and nothing else, as lower() is, so the texts are
// compared as stored. A plain LIKE on one column of the full-text table is
// answered from its trigram index; only a pattern of three or more
// characters without wildcards and without an ESCAPE clause qualifies
// (SQLite passes LIKE with ESCAPE to no virtual table, and the index gives
// no rows for a two-character piece). Every other token is looked for in
// the texts themselves, by a search that finds what its escaped LIKE
// pattern matches (LikeNeedle) at memory speed.
//
// The index answers a pattern as the phrase of all its trigrams, and reads
// a trigram's rows once for every place the trigram holds in the pattern:
// a token that repeats one trigram many times (a run of one character, a
// piece repeated) makes it read the same rows over and over, far slower
// than reading every text once. Such a token is looked for in the texts.
struct SubstringTerm {
  std::string token;
  bool indexed = false;
};

// The most places one trigram may hold in a token looked up in the index:
// a few readings of one trigram's rows still cost less than reading every
// text.
constexpr size_t kMaxTrigramRepeats = 8;

bool has_like_wildcard(std::string_view token) {
  return token.find_first_of("%_") != std::string_view::npos;
}

// How many places the token's most frequent trigram holds in it (ASCII
// letters in either case count as one, as the index counts them).
size_t most_trigram_repeats(std::string_view token) {
  std::vector<uint64_t> trigrams;
  uint64_t window = 0;  // the last three characters, 21 bits each
  size_t chars = 0;
  for (size_t i = 0, len = 0; i < token.size(); i += len) {
    char32_t c = base::utf8::decode_at(token, i, &len);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    window = ((window << 21) | c) & ((uint64_t{1} << 63) - 1);
    if (++chars >= 3) trigrams.push_back(window);
  }
  std::sort(trigrams.begin(), trigrams.end());
  size_t most = 0;
  for (size_t i = 0, run = 0; i < trigrams.size(); ++i) {
    run = i > 0 && trigrams[i] == trigrams[i - 1] ? run + 1 : 1;
    most = std::max(most, run);
  }
  return most;
}

// Whether the trigram index can answer the token's pattern.
bool index_answers(std::string_view token) {
  return base::utf8::count_chars(token) >= kMinFullTextChars && !has_like_wildcard(token);
}

struct SubstringQuery {
  std::vector<SubstringTerm> terms;  // one per token, in order

  bool reads_texts() const {
    return std::any_of(terms.begin(), terms.end(),
                       [](const SubstringTerm& t) { return !t.indexed; });
  }
};

// None when a token's LIKE pattern is longer than SQLite accepts: such a
// token cannot be searched as a substring.
std::optional<SubstringQuery> substring_query(base::sql::Connection& conn,
                                              const std::vector<std::string>& tokens) {
  const auto max_bytes = static_cast<size_t>(
      sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
  SubstringQuery q;
  for (const auto& t : tokens) {
    const bool answerable = index_answers(t);
    const size_t pattern_bytes = answerable ? t.size() + 2 : escape_like(t).size();
    if (pattern_bytes > max_bytes) return std::nullopt;
    q.terms.push_back({t, answerable && most_trigram_repeats(t) <= kMaxTrigramRepeats});
  }
  if (escape_like(tokens.front()).size() > max_bytes) return std::nullopt;
  return q;
}

// For each indexed term, the condition that its pattern occurs in one of
// the three texts, answered by the trigram index; the patterns are
// parameters `first_param` on, bound by `bind_indexed_terms`.
std::string indexed_conditions(const SubstringQuery& q, int first_param) {
  std::string sql;
  int p = first_param;
  for (const auto& term : q.terms) {
    if (!term.indexed) continue;
    sql += fmt::format(
        " AND f.rowid IN (SELECT rowid FROM conversations_fts WHERE title_text LIKE ?{0}"
        " UNION ALL SELECT rowid FROM conversations_fts WHERE note_text LIKE ?{0}"
        " UNION ALL SELECT rowid FROM conversations_fts WHERE body_text LIKE ?{0})",
        p++);
  }
  return sql;
}

int bind_indexed_terms(base::sql::Statement& stmt, const SubstringQuery& q, int first_param) {
  int p = first_param;
  for (const auto& term : q.terms) {
    if (term.indexed) stmt.bind(p++, "%" + term.token + "%");
  }
  return p;
}

// Every term indexed: one statement, ranked and limited by SQLite. ?1 is the
// first token's escaped pattern (the title score), ?2.. the terms'
// patterns, then the source slug and the limit.
Result<std::vector<Hit>> indexed_substring_hits(base::sql::Connection& conn,
                                                const SubstringQuery& q, const FilterClauses& f,
                                                size_t limit) {
  std::string sql =
      "SELECT f.conversation_id,\n"
      "  (CASE WHEN f.title_text LIKE ?1 ESCAPE '\\' THEN 4.0 ELSE 1.0 END) AS score\n"
      "  FROM conversations_fts f\n"
      "  JOIN conversations c ON c.id = f.conversation_id\n"
      "  WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0";
  sql += indexed_conditions(q, 2);
  sql += f.sql;
  sql += " ORDER BY score DESC, c.last_message_at DESC LIMIT ?";
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, escape_like(q.terms.front().token));
  int p = bind_indexed_terms(*stmt, q, 2);
  if (f.slug) stmt->bind(p++, *f.slug);
  stmt->bind(p, static_cast<int64_t>(limit));
  return collect_hits(*stmt);
}

using MessageTimes = std::unordered_map<std::string, int64_t>;

// The last message time of every live conversation that passes the filters.
Result<MessageTimes> live_message_times(base::sql::Connection& conn, const FilterClauses& f) {
  // The unary plus reads the table in order instead of through an index
  // on the flags (faster when most conversations are live).
  auto stmt = conn.cached(
      "SELECT c.id, c.last_message_at FROM conversations c"
      " WHERE +c.soft_deleted = 0 AND +c.upstream_deleted = 0" + f.sql);
  if (!stmt) return fail(stmt.error());
  if (f.slug) stmt->bind(1, *f.slug);
  MessageTimes times;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return times;
    times.emplace(std::string(stmt->column_view(0)), sqlite3_column_int64(stmt->raw(), 1));
  }
}

// Some term is not indexed: the texts of every full-text row that the
// indexed terms leave are read once and tested here. The rows found are
// then joined with the live conversations in memory (after the scan, which
// would push the table out of the processor's caches between lookups) and
// ordered as the statement above orders them: title hits first, newest
// first, ties in row order.
Result<std::vector<Hit>> read_substring_hits(base::sql::Connection& conn, const SubstringQuery& q,
                                             const FilterClauses& f, size_t limit) {
  auto stmt = conn.prepare(
      "SELECT f.conversation_id, f.title_text, f.note_text, f.body_text"
      " FROM conversations_fts f WHERE 1" + indexed_conditions(q, 1));
  if (!stmt) return fail(stmt.error());
  bind_indexed_terms(*stmt, q, 1);
  const base::LikeNeedle title_needle(q.terms.front().token);
  std::vector<base::LikeNeedle> needles;
  for (const auto& term : q.terms) {
    if (!term.indexed) needles.emplace_back(term.token);
  }
  std::vector<Hit> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string_view title = stmt->column_view(1), note = stmt->column_view(2),
                           body = stmt->column_view(3);
    const bool all = std::all_of(needles.begin(), needles.end(), [&](const base::LikeNeedle& n) {
      return n.found_in(title) || n.found_in(note) || n.found_in(body);
    });
    if (!all) continue;
    rows.push_back({std::string(stmt->column_view(0)), title_needle.found_in(title) ? 4.0 : 1.0});
  }
  if (rows.empty()) return rows;
  auto live = live_message_times(conn, f);
  if (!live) return fail(live.error());
  std::vector<TimedHit> found;
  for (Hit& h : rows) {
    auto it = live->find(h.id);
    if (it == live->end()) continue;
    const double score = h.score;
    found.push_back({std::move(h), score, it->second});
  }
  return best_first(std::move(found), limit);
}

Result<std::vector<Hit>> substring_hits(base::sql::Connection& conn, const SubstringQuery& q,
                                        const FilterClauses& f, size_t limit) {
  return q.reads_texts() ? read_substring_hits(conn, q, f, limit)
                         : indexed_substring_hits(conn, q, f, limit);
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
    if (auto q = substring_query(conn, tokens)) {
      auto found = substring_hits(conn, *q, f, limit);
      if (!found) return fail(found.error());
      hits = std::move(*found);
    }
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
