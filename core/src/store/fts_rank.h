// The rank of a full-text hit, computed cheaper than bm25() gives it.
//
// `register_rank_function` adds the auxiliary function
// `conversation_rank(conversations_fts, weight...)` to a connection. For
// every row it returns exactly the double that
// `bm25(conversations_fts, weight...)` returns (the same formula with the
// same operations in the same order), so a search ranks and breaks ties as
// bm25 would. Per row it sums each phrase's instances directly instead of
// building the merged instance list, and reads the row's size from the
// size table in step with the index's row order instead of one lookup per
// row. Use it on conversations_fts only: that is the size table it reads.
#pragma once

#include "base/error.h"
#include "base/sqlite.h"

namespace quorvel::db {

inline constexpr const char* kRankFunction = "conversation_rank";

Status register_rank_function(sql::Connection& conn);

}  // namespace quorvel::db
