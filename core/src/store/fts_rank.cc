#include "store/fts_rank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace quorvel::store {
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

// `name` as an SQL identifier: in double quotes, each one inside doubled.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Row sizes from a full-text table's size table, through one statement that
// moves forward with the rows asked for. A table kept without one gives no
// sizes.
class RowSizes {
 public:
  RowSizes(sqlite3* db, std::string_view table, int columns) : columns_(columns) {
    const std::string sql = fmt::format("SELECT id, sz FROM {} WHERE id >= ?1",
                                        quoted(fmt::format("{}_docsize", table)));
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr);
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

constexpr const char* kStatsFunction = "conversation_row_stats";

// What the statistics function keeps for one query: the row sizes and the
// buffer its results are built in.
struct QueryStats {
  QueryStats(sqlite3* db, std::string_view table, int columns)
      : columns(columns), sizes(db, table, columns) {}
  const int columns;
  RowSizes sizes;
  std::vector<double> out;
};

// The statistics function is called with the table, the table's name and
// the column weights: `conversation_row_stats(t, 't', w0, w1, ...)`. It
// gives the statistics a row is ranked by, as one blob of doubles: the
// table's row count and token count, the row's size in tokens, 1.0 when
// that size came from the index rather than the size table (else 0.0),
// then each phrase's instances in the row, each counted with its column's
// weight (1.0 past the weights given).
enum StatField { kTableRows, kTableTokens, kRowTokens, kSizeFromIndex, kFirstPhrase };

int query_stats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx,
                sqlite3_value* table, QueryStats** out) {
  *out = static_cast<QueryStats*>(api->xGetAuxdata(fts, 0));
  if (*out != nullptr) return SQLITE_OK;
  const auto* name = reinterpret_cast<const char*>(sqlite3_value_text(table));
  if (name == nullptr) return SQLITE_MISUSE;
  auto q = std::make_unique<QueryStats>(sqlite3_context_db_handle(ctx), name,
                                        api->xColumnCount(fts));
  q->out.resize(kFirstPhrase + api->xPhraseCount(fts));
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  q->out[kTableRows] = static_cast<double>(rows);
  q->out[kTableTokens] = static_cast<double>(tokens);
  // The index owns the state from here on, and deletes it when setting
  // it fails.
  QueryStats* kept = q.release();
  rc = api->xSetAuxdata(fts, kept, [](void* p) { delete static_cast<QueryStats*>(p); });
  if (rc == SQLITE_OK) *out = kept;
  return rc;
}

// Sums each phrase's instances in the index's order, as bm25 does, so the
// sums are bm25's to the last bit.
int phrase_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStats& q, int n_weights,
                       sqlite3_value** weights) {
  for (size_t p = kFirstPhrase; p < q.out.size(); ++p) {
    double f = 0.0;
    Fts5PhraseIter it;
    int col = -1;
    int off = -1;
    int rc = api->xPhraseFirst(fts, static_cast<int>(p - kFirstPhrase), &it, &col, &off);
    if (rc != SQLITE_OK) return rc;
    for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) {
      if (col >= q.columns) return SQLITE_CORRUPT_VTAB;
      f += n_weights > col ? sqlite3_value_double(weights[col]) : 1.0;
    }
    q.out[p] = f;
  }
  return SQLITE_OK;
}

// The row's size in tokens, all columns together, and whether it came from
// the index.
int row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, QueryStats& q, int* tokens,
               bool* from_index) {
  *from_index = false;
  if (auto total = q.sizes.total(api->xRowid(fts))) {
    *tokens = *total;
    return SQLITE_OK;
  }
  *from_index = true;
  return api->xColumnSize(fts, -1, tokens);
}

void row_stats(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n_args,
               sqlite3_value** args) {
  QueryStats* q = nullptr;
  int rc = n_args < 1 ? SQLITE_MISUSE : query_stats(api, fts, ctx, args[0], &q);
  if (rc == SQLITE_OK) rc = phrase_frequencies(api, fts, *q, n_args - 1, args + 1);
  int tokens = 0;
  bool from_index = false;
  if (rc == SQLITE_OK) rc = row_tokens(api, fts, *q, &tokens, &from_index);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  q->out[kRowTokens] = static_cast<double>(tokens);
  q->out[kSizeFromIndex] = from_index ? 1.0 : 0.0;
  sqlite3_result_blob(ctx, q->out.data(), static_cast<int>(q->out.size() * sizeof(double)),
                      SQLITE_TRANSIENT);
}

// bm25's inverse document frequency of a phrase found in `hits` of `rows`
// rows, kept above zero for phrases in more than half of them.
double phrase_idf(int64_t rows, int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? 1e-6 : idf;
}

// bm25's term of one phrase before its inverse document frequency.
double phrase_term(double freq, double row_tokens, double avgdl) {
  return (freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * row_tokens / avgdl));
}

// bm25's sum over the phrases, and its sign: smaller is better. SQLite
// gives NULL for a value that is not a number, and so does this.
std::optional<double> bm25_rank(std::span<const double> idf, std::span<const double> terms) {
  double score = 0.0;
  for (size_t i = 0; i < idf.size(); ++i) score += idf[i] * terms[i];
  const double rank = -1.0 * score;
  if (std::isnan(rank)) return std::nullopt;
  return rank;
}

Result<int64_t> count_matches(base::sql::Connection& conn, std::string_view table,
                              const std::string& phrase) {
  const std::string name = quoted(table);
  auto stmt = conn.cached(fmt::format("SELECT count(*) FROM {0} WHERE {0} MATCH ?1", name));
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, phrase);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return sqlite3_column_int64(stmt->raw(), 0);
}

// ?1 is the match expression, ?2 the table's name, ?3.. the weights.
std::string stats_statement(std::string_view table, size_t n_weights) {
  const std::string name = quoted(table);
  std::string sql = fmt::format("SELECT rowid, {}({}, ?2", kStatsFunction, name);
  for (size_t i = 0; i < n_weights; ++i) fmt::format_to(std::back_inserter(sql), ", ?{}", i + 3);
  fmt::format_to(std::back_inserter(sql), ") FROM {0} WHERE {0} MATCH ?1", name);
  return sql;
}

// The order of bm25's statement: NULL before every rank, smaller ranks
// first, equal ranks in full-text row order (the order the index gives).
bool better(const RankedRow& a, const RankedRow& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  return a.fts_rowid < b.fts_rowid;
}

}  // namespace

const RankedRow& RankedMatches::at(size_t i) {
  if (i >= sorted_) {
    // Twice as many rows as were ordered, 256 at least: a search reads a
    // few more rows than it keeps, and seldom many more.
    const size_t n = std::min(rows_.size(), std::max({i + 1, 2 * sorted_, size_t{256}}));
    std::partial_sort(rows_.begin() + static_cast<ptrdiff_t>(sorted_),
                      rows_.begin() + static_cast<ptrdiff_t>(n), rows_.end(), better);
    sorted_ = n;
  }
  return rows_[i];
}

Result<RankedMatches> rank_matches(base::sql::Connection& conn, std::string_view table,
                                   const std::vector<std::string>& phrases,
                                   std::span<const double> weights) {
  std::vector<RankedRow> rows;
  size_t sizes_from_index = 0;
  if (phrases.empty()) return RankedMatches(std::move(rows), sizes_from_index);
  std::string match;
  for (const std::string& phrase : phrases) match += (match.empty() ? "" : " AND ") + phrase;
  auto stmt = conn.cached(stats_statement(table, weights.size()));
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, match).bind(2, table);
  for (size_t i = 0; i < weights.size(); ++i) stmt->bind(static_cast<int>(i) + 3, weights[i]);
  // Each row's phrase terms, row after row; bm25's sum over them waits for
  // the phrases' document frequencies.
  const size_t n = phrases.size();
  std::vector<double> stats(kFirstPhrase + n);
  std::vector<double> terms;
  double avgdl = 0;
  int64_t table_rows = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    const void* blob = sqlite3_column_blob(stmt->raw(), 1);
    if (static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 1)) !=
        stats.size() * sizeof(double)) {
      return fail("full-text row statistics of an unexpected size");
    }
    std::memcpy(stats.data(), blob, stats.size() * sizeof(double));
    if (rows.empty()) {
      table_rows = static_cast<int64_t>(stats[kTableRows]);
      avgdl = stats[kTableTokens] / stats[kTableRows];
    }
    for (size_t i = 0; i < n; ++i) {
      terms.push_back(phrase_term(stats[kFirstPhrase + i], stats[kRowTokens], avgdl));
    }
    sizes_from_index += stats[kSizeFromIndex] != 0.0;
    rows.push_back({sqlite3_column_int64(stmt->raw(), 0), std::nullopt});
  }
  if (rows.empty()) return RankedMatches(std::move(rows), sizes_from_index);
  // A lone phrase's document frequency is the number of rows found; several
  // phrases are counted each on its own, only once something was found (a
  // phrase can be costly to look up, and a search that finds nothing looks
  // it up once).
  std::vector<double> idf;
  for (const std::string& phrase : phrases) {
    int64_t hits = static_cast<int64_t>(rows.size());
    if (n > 1) {
      auto counted = count_matches(conn, table, phrase);
      if (!counted) return fail(counted.error());
      hits = *counted;
    }
    idf.push_back(phrase_idf(table_rows, hits));
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    rows[r].rank = bm25_rank(idf, std::span<const double>(terms).subspan(r * n, n));
  }
  return RankedMatches(std::move(rows), sizes_from_index);
}

Status register_rank_function(base::sql::Connection& conn) {
  fts5_api* api = nullptr;
  auto stmt = conn.prepare("SELECT fts5(?1)");
  if (!stmt) return fail(stmt.error());
  sqlite3_bind_pointer(stmt->raw(), 1, &api, "fts5_api_ptr", nullptr);
  if (auto row = stmt->step(); !row) return fail(row.error());
  if (api == nullptr) return fail("the full-text module is missing");
  int rc = api->xCreateFunction(api, kStatsFunction, nullptr, row_stats, nullptr);
  if (rc != SQLITE_OK) return fail(base::sql::sqlite_error(conn.raw(), rc));
  return {};
}

}  // namespace quorvel::store
