// What the search (search.cc) shares with its two paths: the full-text path
// (full_text_search.cc) and the substring path (substring_search.cc).
//
// A path is given the search's tokens, its filter clauses and a limit, and
// returns at most `limit` hits of live conversations that pass the filters,
// in the order of the statement it stands for; it runs inside the read
// transaction of its search, which then reads the hits' summaries.
// Internal to store/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace quorvel::store {

// A token of fewer characters cannot be found through trigrams.
inline constexpr size_t kMinFullTextChars = 3;

// The substring path asks the index for a longer token by a slice of this
// many characters (the index's work grows with every character asked).
inline constexpr size_t kMaxLookupChars = 64;

// The flag and source clauses shared by both search statements, and the
// source slug they bind (when any).
struct FilterClauses {
  std::string sql;
  std::optional<std::string_view> slug;
};

struct Hit {
  std::string id;
  double score;
};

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
std::vector<Hit> best_first(std::vector<TimedHit> found, size_t limit);

// The full-text phrase of a token: the token in double quotes, each double
// quote in it doubled. The trigram index finds it in every text holding
// the token, ASCII letters in either case (and more: it folds other
// letters too); a token of fewer than 3 characters it finds nowhere.
std::string full_text_phrase(std::string_view token);

// The full-text path: every token a quoted phrase, ranked by bm25.
Result<std::vector<Hit>> full_text_hits(base::sql::Connection& conn,
                                        const std::vector<std::string>& tokens,
                                        const FilterClauses& f, size_t limit);

// The substring path: a LIKE test per token. No hits when a token's escaped
// LIKE pattern is longer than SQLite accepts: such a token cannot be
// searched as a substring.
Result<std::vector<Hit>> substring_hits(base::sql::Connection& conn,
                                        const std::vector<std::string>& tokens,
                                        const FilterClauses& f, size_t limit);

}  // namespace quorvel::store
