// Ranking full-text matches as bm25() ranks them, for less work.
//
// `rank_matches` finds the conversations_fts rows that hold every phrase
// and gives each the value `bm25(conversations_fts, weights...)` gives it,
// to the last bit: the same formula with the same operations in the same
// order, so ranks and their ties are bm25's. It reads what bm25 reads per
// row (each phrase's instances by column, the row's size) through the
// auxiliary function that `register_rank_function` adds to a connection,
// and differs from bm25 in where the work goes: row sizes are read in step
// with the index's row order, not looked up row by row; a phrase's
// document frequency is the number of rows found when it is the only
// phrase, not a second pass over the index; and the rows are ordered on
// demand, not all through SQLite's sorter. Only for conversations_fts:
// that is the size table it reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace quorvel::db {

Status register_rank_function(sql::Connection& conn);

// A full-text row and its rank: bm25's value, smaller for better matches.
struct RankedRow {
  int64_t fts_rowid;
  double rank;
};

// Matched rows, best first; ordered as far as they are read.
class RankedMatches {
 public:
  explicit RankedMatches(std::vector<RankedRow> rows) : rows_(std::move(rows)) {}
  size_t size() const { return rows_.size(); }
  // The row at `i` in rank order; rows of equal rank come in no set order.
  const RankedRow& at(size_t i);

 private:
  std::vector<RankedRow> rows_;
  size_t sorted_ = 0;  // rows_[0, sorted_) are in order and best
};

// The rows holding every one of `phrases` (full-text phrase expressions,
// quoted), ranked with the column `weights`.
Result<RankedMatches> rank_matches(sql::Connection& conn, const std::vector<std::string>& phrases,
                                   std::span<const double> weights);

}  // namespace quorvel::db
