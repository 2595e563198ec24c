#include "store/fts_rank.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel::db {
namespace {

// bm25's constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// Rows within this distance ahead are reached by stepping through the size
// table; farther ones by a seek, which costs about as much as four steps.
constexpr int64_t kMaxStepAhead = 4;

// One SQLite varint of at most 32 bits at the front of `p` (`n` bytes):
// its length, or 0 when it is cut short or longer.
size_t read_varint32(const unsigned char* p, size_t n, uint32_t* v) {
  uint64_t x = 0;
  for (size_t i = 0; i < n && i < 5; ++i) {
    x = (x << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) {
      if (x > UINT32_MAX) return 0;
      *v = static_cast<uint32_t>(x);
      return i + 1;
    }
  }
  return 0;
}

// The size in tokens that a size record gives a row: the sum of its
// `columns` varints, which fill it exactly. None for a record of another
// shape.
std::optional<int> record_total(const void* blob, int bytes, int columns) {
  const auto* p = static_cast<const unsigned char*>(blob);
  const size_t n = bytes > 0 ? static_cast<size_t>(bytes) : 0;
  size_t at = 0;
  int64_t total = 0;
  for (int c = 0; c < columns; ++c) {
    uint32_t v = 0;
    const size_t len = read_varint32(p + at, n - at, &v);
    if (len == 0 || v > INT32_MAX) return std::nullopt;
    at += len;
    total += v;
  }
  if (at != n || total > INT32_MAX) return std::nullopt;
  return static_cast<int>(total);
}

// Row sizes from conversations_fts's size table, through one statement that
// moves forward with the rows asked for.
class RowSizes {
 public:
  RowSizes(sqlite3* db, int columns) : columns_(columns) {
    sqlite3_prepare_v2(db, "SELECT id, sz FROM conversations_fts_docsize WHERE id >= ?1", -1,
                       &stmt_, nullptr);
  }
  RowSizes(const RowSizes&) = delete;
  RowSizes& operator=(const RowSizes&) = delete;
  ~RowSizes() { sqlite3_finalize(stmt_); }

  // The size of row `rowid`; none when the table gives no usable record
  // for it (the caller then asks the index, which reports the fault).
  std::optional<int> total(int64_t rowid) {
    if (stmt_ == nullptr) return std::nullopt;
    if (!on_row_ || rowid < row_id_ || rowid - row_id_ > kMaxStepAhead) seek(rowid);
    while (on_row_ && row_id_ < rowid) next();
    if (!on_row_ || row_id_ != rowid) return std::nullopt;
    const void* blob = sqlite3_column_blob(stmt_, 1);
    return record_total(blob, sqlite3_column_bytes(stmt_, 1), columns_);
  }

 private:
  void seek(int64_t rowid) {
    sqlite3_reset(stmt_);
    sqlite3_bind_int64(stmt_, 1, rowid);
    next();
  }
  void next() {
    on_row_ = sqlite3_step(stmt_) == SQLITE_ROW;
    if (on_row_) row_id_ = sqlite3_column_int64(stmt_, 0);
  }

  sqlite3_stmt* stmt_ = nullptr;
  const int columns_;
  bool on_row_ = false;
  int64_t row_id_ = 0;
};

// What one query computes once: every phrase's inverse document frequency
// and the average row size, as bm25 computes them; and the per-row state.
struct QueryRank {
  QueryRank(sqlite3* db, int columns) : columns(columns), sizes(db, columns) {}
  const int columns;
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;  // the current row's weighted count per phrase
  RowSizes sizes;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

// bm25's inverse document frequency, kept above zero for phrases found in
// more than half of the rows.
double phrase_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

int query_rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
               QueryRank** out) {
  *out = static_cast<QueryRank*>(api->xGetAuxdata(fts, 0));
  if (*out != nullptr) return SQLITE_OK;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  auto q = std::make_unique<QueryRank>(sqlite3_context_db_handle(ctx), api->xColumnCount(fts));
  q->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    q->idf.push_back(phrase_idf(rows, hits));
  }
  q->freq.resize(q->idf.size());
  // The index owns the state from here on, and deletes it when setting
  // it fails.
  QueryRank* kept = q.release();
  rc = api->xSetAuxdata(fts, kept, [](void* p) { delete static_cast<QueryRank*>(p); });
  if (rc == SQLITE_OK) *out = kept;
  return rc;
}

// Each phrase's instances in the row, each counted with its column's
// weight (1.0 past the given weights); in the index's order, so the sums
// are bm25's to the last bit.
int phrase_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, QueryRank& q,
                       int n_weights, sqlite3_value** weights) {
  for (size_t p = 0; p < q.freq.size(); ++p) {
    double f = 0.0;
    Fts5PhraseIter it;
    int col = -1;
    int off = -1;
    int rc = api->xPhraseFirst(fts, static_cast<int>(p), &it, &col, &off);
    if (rc != SQLITE_OK) return rc;
    for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
      if (col >= q.columns) return SQLITE_CORRUPT_VTAB;
      f += n_weights > col ? sqlite3_value_double(weights[col]) : 1.0;
    }
    q.freq[p] = f;
  }
  return SQLITE_OK;
}

// The row's size in tokens, all columns together.
int row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, QueryRank& q, int* tokens) {
  if (auto total = q.sizes.total(api->xRowid(fts))) {
    *tokens = *total;
    return SQLITE_OK;
  }
  return api->xColumnSize(fts, -1, tokens);
}

// bm25's formula, term by term in bm25's order of operations.
double bm25_value(const QueryRank& q, int tokens) {
  const double d = static_cast<double>(tokens);
  double score = 0.0;
  for (size_t i = 0; i < q.idf.size(); ++i) {
    const double f = q.freq[i];
    score += q.idf[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / q.avgdl)));
  }
  return -1.0 * score;
}

void rank_row(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_weights,
              sqlite3_value** weights) {
  QueryRank* q = nullptr;
  int rc = query_rank(api, fts, ctx, &q);
  if (rc == SQLITE_OK) rc = phrase_frequencies(api, fts, *q, n_weights, weights);
  int tokens = 0;
  if (rc == SQLITE_OK) rc = row_tokens(api, fts, *q, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, bm25_value(*q, tokens));
}

}  // namespace

Status register_rank_function(sql::Connection& conn) {
  fts5_api* api = nullptr;
  auto stmt = conn.prepare("SELECT fts5(?1)");
  if (!stmt) return fail(stmt.error());
  sqlite3_bind_pointer(stmt->raw(), 1, &api, "fts5_api_ptr", nullptr);
  if (auto row = stmt->step(); !row) return fail(row.error());
  if (api == nullptr) return fail("the full-text module is missing");
  int rc = api->xCreateFunction(api, kRankFunction, nullptr, rank_row, nullptr);
  if (rc != SQLITE_OK) return fail(sql::sqlite_error(conn.raw(), rc));
  return {};
}

}  // namespace quorvel::db
