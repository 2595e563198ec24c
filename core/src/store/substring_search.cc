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
// test's parameters its token's.
//
// LIKE is case-insensitive for ASCII letters and nothing else, as lower()
// is, so each token is looked for in the texts as stored, by a search that
// finds what its escaped pattern matches (base::LikeNeedle). The texts of
// a full-text row are read once and every token tested on them; the rows
// holding every token are joined with the live conversations (only live
// ones have full-text rows, and the join tests the deleted flags too) and
// ordered as the statement orders them: title hits first, newest first,
// ties in full-text row order.
//
// Which rows are read is chosen per query. The trigram index names, for a
// token of 3 or more characters, the rows whose texts may hold it: its
// phrase is found wherever the token's pattern matches, and in a few more
// rows (the index folds more letters than LIKE), which the test on the
// texts then drops. A row the statement keeps holds every token, so the
// rows the index names for any one token are enough to read. But the index
// reads a token's rows wherever they are, so asking it for many common
// tokens costs more than reading every text once, and rows read one by one
// cost more each than rows read in order. The rule:
//   - a token of more than `kMaxLookupChars` characters is asked by the
//     slice of that many from its middle: every text holding the token
//     holds the slice, so the rows named for it include every row that
//     can hold the token, and the index does not read one trigram per
//     character of a pasted key or blob (the middle, since such blobs
//     often begin and end with a header and a trailer many rows share);
//   - the tokens the index can answer are asked longest first (longer
//     words are the rarer ones), at most `kMaxLookups` of them;
//   - each for at most one row more than a sixteenth of the full-text
//     rows, so that a common token stops early;
//   - the first token with no more rows than that names the rows to read
//     (no rows: nothing is found and no text is read); when none does,
//     every row is read, in order.
// A token whose slice repeats one trigram many times is never asked: the
// index reads the trigram's rows once for every place it holds in the
// phrase.
//
// Where the answer differs from the statement's, on purpose:
//   - U+0000 in a search text separates tokens (search.cc); in the
//     statement a pattern would end there.
//   - A token whose escaped pattern is longer than SQLite's LIKE pattern
//     limit finds nothing; the statement fails ("LIKE or GLOB pattern too
//     complex") as soon as it tests that token on a row.
//   - Any number of tokens is answered; the statement, one term per token
//     and per filter clause, fails when they are more than SQLite's
//     expression depth allows ("Expression tree is too large"): from 993
//     tokens with the desktop list's filters.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/json.h"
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

// At most this many tokens are looked up in the index for one search.
constexpr size_t kMaxLookups = 4;

// A token names the rows to read when they are at most this share of all
// full-text rows (one in this many).
constexpr int64_t kNarrowShare = 16;

// The most places one trigram may hold in a token looked up in the index.
constexpr size_t kMaxTrigramRepeats = 8;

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

// What the index is asked for a token of `chars` characters: the token, or
// when longer than `kMaxLookupChars` the slice of that many from its middle.
std::string_view lookup_slice(std::string_view token, size_t chars) {
  if (chars <= kMaxLookupChars) return token;
  const size_t first = (chars - kMaxLookupChars) / 2;
  const size_t from = base::utf8::byte_offset_of_char(token, first);
  const size_t to = from + base::utf8::byte_offset_of_char(token.substr(from), kMaxLookupChars);
  return token.substr(from, to - from);
}

struct SubstringQuery {
  base::LikeNeedle title;                // the first token's, for the score
  std::vector<base::LikeNeedle> needles;  // one per distinct token
  std::vector<std::string> lookups;      // what to ask the index, in turn
};

// None when a token's escaped LIKE pattern is longer than SQLite accepts:
// such a token cannot be searched as a substring.
std::optional<SubstringQuery> substring_query(base::sql::Connection& conn,
                                              const std::vector<std::string>& tokens) {
  const auto max_bytes = static_cast<size_t>(
      sqlite3_limit(conn.raw(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
  SubstringQuery q{base::LikeNeedle(tokens.front()), {}, {}};
  std::set<base::LikeNeedle> seen;
  struct Answerable {
    size_t chars;
    const std::string* token;
    std::string_view slice;
  };
  std::vector<Answerable> answerable;
  for (const auto& t : tokens) {
    if (escape_like(t).size() > max_bytes) return std::nullopt;
    auto [needle, fresh] = seen.emplace(t);
    if (!fresh) continue;
    q.needles.push_back(*needle);
    const size_t chars = base::utf8::count_chars(t);
    if (chars < kMinFullTextChars) continue;
    const std::string_view slice = lookup_slice(t, chars);
    if (most_trigram_repeats(slice) <= kMaxTrigramRepeats) answerable.push_back({chars, &t, slice});
  }
  // Longest first, then in the query's order (the tokens lie in one vector).
  std::sort(answerable.begin(), answerable.end(), [](const auto& a, const auto& b) {
    return a.chars != b.chars ? a.chars > b.chars : std::less<>()(a.token, b.token);
  });
  for (size_t i = 0; i < answerable.size() && i < kMaxLookups; ++i) {
    q.lookups.emplace_back(answerable[i].slice);
  }
  return q;
}

// The full-text rows whose texts are to be read, in row order: those the
// index names for one token, or none when every row is to be read.
Result<std::optional<std::vector<int64_t>>> rows_to_read(base::sql::Connection& conn,
                                                         const SubstringQuery& q) {
  using Rows = std::optional<std::vector<int64_t>>;
  if (q.lookups.empty()) return Rows();
  auto all = conn.query_i64("SELECT count(*) FROM conversations_fts_map");
  if (!all) return fail(all.error());
  const int64_t most = *all / kNarrowShare;
  auto stmt = conn.cached("SELECT rowid FROM conversations_fts(?1) LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  for (const std::string& lookup : q.lookups) {
    stmt->reset();
    stmt->bind(1, full_text_phrase(lookup)).bind(2, most + 1);
    std::vector<int64_t> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      rows.push_back(sqlite3_column_int64(stmt->raw(), 0));
    }
    if (static_cast<int64_t>(rows.size()) <= most) {
      std::sort(rows.begin(), rows.end());
      return Rows(std::move(rows));
    }
  }
  return Rows();
}

// A full-text row that holds every token.
struct FoundRow {
  int64_t fts_rowid;
  std::string id;
  bool title_hit;
};

// Tests every token on the texts of the rows given (every row when none);
// the rows found, in row order.
Result<std::vector<FoundRow>> rows_holding_every_token(
    base::sql::Connection& conn, const SubstringQuery& q,
    const std::optional<std::vector<int64_t>>& rows) {
  auto stmt = conn.prepare(
      std::string("SELECT f.rowid, f.conversation_id, f.title_text, f.note_text, f.body_text"
                  " FROM conversations_fts f") +
      (rows ? " WHERE f.rowid IN (SELECT value FROM json_each(?1))" : ""));
  if (!stmt) return fail(stmt.error());
  if (rows) stmt->bind(1, fmt::format("[{}]", fmt::join(*rows, ",")));
  std::vector<FoundRow> found;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const std::string_view title = stmt->column_view(2), note = stmt->column_view(3),
                           body = stmt->column_view(4);
    const bool every = std::all_of(q.needles.begin(), q.needles.end(), [&](const auto& n) {
      return n.found_in(title) || n.found_in(note) || n.found_in(body);
    });
    if (!every) continue;
    found.push_back({sqlite3_column_int64(stmt->raw(), 0), std::string(stmt->column_view(1)),
                     q.title.found_in(title)});
  }
  // SQLite does not promise rows looked up by rowid in row order.
  auto by_row = [](const FoundRow& a, const FoundRow& b) { return a.fts_rowid < b.fts_rowid; };
  if (!std::is_sorted(found.begin(), found.end(), by_row)) {
    std::sort(found.begin(), found.end(), by_row);
  }
  return found;
}

using MessageTimes = std::unordered_map<std::string, int64_t>;

// The last message time of the live conversations that pass the filters:
// of those found, looked up one by one, when the index named the rows
// read; else of every one, read in order, which costs less than looking up
// most of them. Either way after the texts are read: reading the table
// between them would push them out of the processor's caches.
Result<MessageTimes> live_message_times(base::sql::Connection& conn,
                                        const std::vector<FoundRow>& found, bool named,
                                        const FilterClauses& f) {
  // The unary plus reads the table in order instead of through an index
  // on the flags (faster when most conversations are live).
  auto stmt = conn.cached(
      named ? "SELECT c.id, c.last_message_at FROM json_each(?1) j"
              " CROSS JOIN conversations c ON c.id = j.value"
              " WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0" + f.sql
            : "SELECT c.id, c.last_message_at FROM conversations c"
              " WHERE +c.soft_deleted = 0 AND +c.upstream_deleted = 0" + f.sql);
  if (!stmt) return fail(stmt.error());
  int p = 1;
  if (named) {
    nlohmann::json ids = nlohmann::json::array();
    for (const FoundRow& r : found) ids.push_back(r.id);
    stmt->bind(p++, base::json::dump_compact(ids));
  }
  if (f.slug) stmt->bind(p, *f.slug);
  MessageTimes times;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return times;
    times.emplace(std::string(stmt->column_view(0)), sqlite3_column_int64(stmt->raw(), 1));
  }
}

}  // namespace

Result<std::vector<Hit>> substring_hits(base::sql::Connection& conn,
                                        const std::vector<std::string>& tokens,
                                        const FilterClauses& f, size_t limit) {
  auto q = substring_query(conn, tokens);
  if (!q || limit == 0) return std::vector<Hit>();
  auto rows = rows_to_read(conn, *q);
  if (!rows) return fail(rows.error());
  if (*rows && (*rows)->empty()) return std::vector<Hit>();
  auto found = rows_holding_every_token(conn, *q, *rows);
  if (!found) return fail(found.error());
  if (found->empty()) return std::vector<Hit>();
  auto live = live_message_times(conn, *found, rows->has_value(), f);
  if (!live) return fail(live.error());
  std::vector<TimedHit> hits;
  for (FoundRow& r : *found) {
    auto it = live->find(r.id);
    if (it == live->end()) continue;
    const double score = r.title_hit ? 4.0 : 1.0;
    hits.push_back({{std::move(r.id), score}, score, it->second});
  }
  return best_first(std::move(hits), limit);
}

}  // namespace quorvel::store
