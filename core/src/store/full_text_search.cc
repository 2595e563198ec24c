// The full-text path of search: the rows of the ranked full-text statement
//
//   SELECT f.conversation_id, bm25(conversations_fts, 0.0, 0.0, 4.0, 2.0, 1.0) AS rank
//     FROM conversations_fts f JOIN conversations c ON c.id = f.conversation_id
//     WHERE conversations_fts MATCH ?1 AND c.soft_deleted = 0 AND c.upstream_deleted = 0
//       <filter clauses> ORDER BY rank ASC, c.last_message_at DESC LIMIT ?
//
// where ?1 holds every token as a quoted phrase ("tok" AND "tok" ...), each
// row scored with its rank negated. The matches are ranked as bm25 ranks
// them (store/fts_rank.h), and only the best are joined with their
// conversations, a batch at a time. Only live conversations have full-text
// rows, and the join also tests the deleted flags.
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "store/fts_rank.h"
#include "store/search_paths.h"

namespace quorvel::store {
namespace {

// Every token must occur as a phrase: "tok" AND "tok" ...
std::vector<std::string> phrases_of(const std::vector<std::string>& tokens) {
  std::vector<std::string> phrases;
  phrases.reserve(tokens.size());
  for (const auto& t : tokens) phrases.push_back(full_text_phrase(t));
  return phrases;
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

}  // namespace

std::string full_text_phrase(std::string_view token) {
  std::string phrase = "\"";
  for (char c : token) {
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  phrase.push_back('"');
  return phrase;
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

}  // namespace quorvel::store
