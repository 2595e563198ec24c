// Ranking full-text matches as bm25() ranks them, for less work.
//
// `rank_matches` finds the rows of a full-text table that hold every phrase
// and gives each the value `bm25(table, weights...)` gives it, to the last
// bit: the same formula with the same operations in the same order, so
// ranks and their ties are bm25's. Where that value is not a number (only
// on an inconsistent index), SQLite gives NULL, and so does this: no rank,
// ordered before every rank. It reads what bm25 reads per row (each
// phrase's instances by column, the row's size) through the auxiliary
// function that `register_rank_function` adds to a connection, and differs
// from bm25 in where the work goes: row sizes are read from the table's
// size table (`<table>_docsize`) in step with the index's row order, not
// looked up row by row; a phrase's document frequency is the number of rows
// found when it is the only phrase, not a second pass over the index, and
// several phrases are counted only when the match found rows; and the rows
// are ordered on demand, not all through SQLite's sorter. A row
// whose size record cannot be read directly (a table kept without sizes, a
// record of another shape) has its size from the index instead, which is
// slower but gives the same rank; the matches count such rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sqlite.h"

namespace quorvel::store {

Status register_rank_function(base::sql::Connection& conn);

// A full-text row and its rank: bm25's value, smaller for better matches;
// none where bm25 gives NULL.
struct RankedRow {
  int64_t fts_rowid;
  std::optional<double> rank;
};

// Matched rows, best first; ordered as far as they are read.
class RankedMatches {
 public:
  RankedMatches(std::vector<RankedRow> rows, size_t sizes_from_index)
      : rows_(std::move(rows)), sizes_from_index_(sizes_from_index) {}
  size_t size() const { return rows_.size(); }
  // The row at `i` in the order of bm25's statement: rows without a rank
  // first, then by rank; equal ranks in full-text row order.
  const RankedRow& at(size_t i);
  // How many rows had their size from the index, not from the size table.
  size_t sizes_from_index() const { return sizes_from_index_; }

 private:
  std::vector<RankedRow> rows_;
  size_t sorted_ = 0;  // rows_[0, sorted_) are in order and best
  size_t sizes_from_index_;
};

// The rows of the full-text table `table` holding every one of `phrases`
// (full-text phrase expressions, quoted), ranked with the column `weights`.
Result<RankedMatches> rank_matches(base::sql::Connection& conn, std::string_view table,
                                   const std::vector<std::string>& phrases,
                                   std::span<const double> weights);

}  // namespace quorvel::store
