// The substring path of search: the rows of the lowered substring statement
//
//   SELECT f.conversation_id,
//     (CASE WHEN lower(f.title_text) LIKE lower(?1) ESCAPE '\' THEN 4.0 ELSE 1.0 END) AS score
//     FROM conversations_fts f JOIN conversations c ON c.id = f.conversation_id
//     WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0
//       AND (lower(f.title_text) LIKE lower(?) ESCAPE '\'
//            OR lower(f.note_text) LIKE lower(?) ESCAPE '\'
//            OR lower(f.body_text) LIKE lower(?) ESCAPE '\')    -- one such test per token
//       <filter clauses> ORDER BY score DESC, c.last_message_at DESC LIMIT ?
//
// with ?1 the first token's escaped pattern (`escape_like`) and each
// test's parameters its token's. Tokens of 3 or more characters without
// wildcards (and without a trigram repeated many times) are looked up in
// the trigram index, and when every token is, SQLite ranks and limits the
// hits; otherwise the texts the indexed tokens leave are read once and the
// other tokens looked for in them here. Only live conversations have
// full-text rows, and both ways also test the deleted flags.
#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/like_match.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/search_paths.h"

namespace quorvel::store {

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

}  // namespace

Result<std::vector<Hit>> substring_hits(base::sql::Connection& conn,
                                        const std::vector<std::string>& tokens,
                                        const FilterClauses& f, size_t limit) {
  auto q = substring_query(conn, tokens);
  if (!q) return std::vector<Hit>();
  return q->reads_texts() ? read_substring_hits(conn, *q, f, limit)
                          : indexed_substring_hits(conn, *q, f, limit);
}

}  // namespace quorvel::store
