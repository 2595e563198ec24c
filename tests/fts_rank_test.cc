#include "store/fts_rank.h"

#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "store_test_util.h"

namespace quorvel::store {
namespace {

using testing::conversation;
using testing::msg;
using testing::StoreTest;

// A store whose full-text rows differ in every way bm25 looks at: tokens in
// the title, the note and the body, repeated or not, rows of many sizes, a
// phrase present in most rows or in few, and gaps in the row ids.
class RankTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int i = 0; i < 90; ++i) {
      std::string body;
      for (int k = 0; k <= i % 5; ++k) body += "alpha and more ";
      if (i % 7 == 0) body += "then beta ";
      for (int k = 0; k < i % 13; ++k) body += "lorem ipsum dolor sit amet ";
      auto c = conversation(SourceId::kCodex, fmt::format("c{}", i),
                            fmt::format("{} item {}", i % 3 == 0 ? "Gamma release" : "Plan", i),
                            {msg("user", body), msg("assistant", i % 2 ? "noted" : "alpha too")});
      std::string id = import(c);
      if (i % 4 == 0) {
        CurationUpdate note;
        note.user_note = "beta alpha note";
        ASSERT_TRUE(db().update_conversation_curation(id, note).has_value());
      }
      if (i % 11 == 5) {
        ASSERT_TRUE(db().soft_delete_conversation(id).has_value());
      }
    }
  }

};

// What ranking a query gave: its rows, or -1 after a failure was reported,
// and how many of their sizes came from the index.
struct Ranked {
  int rows = -1;
  size_t sizes_from_index = 0;
};

// Ranks the rows of `table` (an SQL name) holding every one of `phrases`
// with `weights` and checks them against bm25's statement ordered by rank
// (NULL first), then row id: the same rows in the same order, each with
// bm25's value to the last bit.
Ranked compare(base::sql::Connection& conn, const std::string& table,
               const std::vector<std::string>& phrases, const std::vector<double>& weights) {
  auto ranked = rank_matches(conn, table, phrases, weights);
  EXPECT_TRUE(ranked.has_value()) << ranked.error().full();
  if (!ranked) return {};
  std::string args;
  for (double w : weights) args += fmt::format(", {}", w);
  std::string match;
  for (const auto& p : phrases) match += (match.empty() ? "" : " AND ") + p;
  const std::string context = fmt::format("{} weights{}", match, args);
  std::string name = "\"";
  for (char c : table) name += c == '"' ? std::string("\"\"") : std::string(1, c);
  name += '"';
  auto stmt = conn.prepare(fmt::format("SELECT rowid, bm25({0}{1}) AS r FROM {0}"
                                       " WHERE {0} MATCH ?1 ORDER BY r, rowid",
                                       name, args));
  EXPECT_TRUE(stmt.has_value()) << stmt.error().full();
  if (!stmt) return {};
  stmt->bind(1, match);
  size_t i = 0;
  for (;; ++i) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << row.error().full();
    if (!row || !*row) break;
    EXPECT_LT(i, ranked->size()) << context;
    if (i >= ranked->size()) return {};
    const RankedRow& r = ranked->at(i);
    EXPECT_EQ(r.fts_rowid, sqlite3_column_int64(stmt->raw(), 0)) << context << " at " << i;
    if (stmt->column_type(1) == SQLITE_NULL) {
      EXPECT_FALSE(r.rank.has_value()) << context << " row " << r.fts_rowid;
      continue;
    }
    const double bm25 = sqlite3_column_double(stmt->raw(), 1);
    EXPECT_TRUE(r.rank.has_value()) << context << " row " << r.fts_rowid;
    EXPECT_EQ(std::bit_cast<uint64_t>(bm25), std::bit_cast<uint64_t>(r.rank.value_or(0.0)))
        << context << " row " << r.fts_rowid << ": " << bm25 << " vs " << r.rank.value_or(0.0);
  }
  EXPECT_EQ(i, ranked->size()) << context;
  return {static_cast<int>(ranked->size()), ranked->sizes_from_index()};
}

TEST_F(RankTest, EveryRowRanksExactlyAsBm25) {
  struct Case {
    std::vector<std::string> phrases;
    int rows;
  };
  const Case cases[] = {
      {{R"("alpha")"}, 82},               // nearly every row, in the body and the note
      {{R"("beta")"}, 29},                // fewer rows: the note or the body
      {{R"("gamma")"}, 28},               // the title only
      {{R"("alpha")", R"("beta")"}, 29},  // several phrases, each counted apart
      {{R"("gamma")", R"("alpha")", R"("then beta")"}, 5},
      {{R"("beta alpha")", R"("item 2")"}, 3},  // phrases of several tokens
      {{R"("nowhere")"}, 0},
  };
  const std::vector<double> weights[] = {
      {0.0, 0.0, 4.0, 2.0, 1.0}, {0.0, 0.0, 0.3, 1.7, 0.1}, {0.5}, {}};
  // Every size is read from the size table: the fast path holds on a store
  // as the store writes it.
  for (const Case& c : cases) {
    for (const auto& w : weights) {
      const Ranked r = compare(conn(), "conversations_fts", c.phrases, w);
      EXPECT_EQ(r.rows, c.rows) << c.phrases.front();
      EXPECT_EQ(r.sizes_from_index, 0u) << c.phrases.front();
    }
  }

  auto read_only = QuorvelDb::open_read_only(dir_.path() / "quorvel.db");
  ASSERT_TRUE(read_only.has_value()) << read_only.error().full();
  const Ranked r = compare(read_only->conn(), "conversations_fts", {R"("alpha")"}, weights[0]);
  EXPECT_EQ(r.rows, 82);
  EXPECT_EQ(r.sizes_from_index, 0u);
}

// The ranking follows the table it is called on: its own size table, under
// a name that needs quoting, or the index where the table keeps no sizes.
TEST_F(RankTest, AnyTableRanksThroughItsOwnSizes) {
  for (const char* options : {"", ", columnsize=0"}) {
    SCOPED_TRACE(options);
    exec(fmt::format("DROP TABLE IF EXISTS \"odd \"\"name\";"
                     "CREATE VIRTUAL TABLE \"odd \"\"name\" USING fts5(title, body,"
                     " tokenize='trigram'{});"
                     "INSERT INTO \"odd \"\"name\" (rowid, title, body) SELECT rowid * 3,"
                     " body_text, title_text || ' ' || note_text FROM conversations_fts"
                     " WHERE rowid % 2 = 0",
                     options));
    const Ranked r = compare(conn(), "odd \"name", {R"("alpha")"}, {1.0, 3.0});
    EXPECT_EQ(r.rows, 40);
    EXPECT_EQ(r.sizes_from_index, std::string_view(options).empty() ? 0u : 40u);
  }
}

// bm25 is NULL where the index says the table has no tokens and the row
// none either (its value is not a number): such rows rank first, as NULL,
// and a row of some size ranks 0.
TEST_F(RankTest, RowsWithoutARankComeFirst) {
  const int64_t rows = conn().query_i64("SELECT count(*) FROM conversations_fts").value();
  ASSERT_LT(rows, 128);  // one byte as a varint
  // The averages record: the row count, then each column's token total.
  exec(fmt::format("UPDATE conversations_fts_data SET block = x'{:02x}0000000000' WHERE id = 1",
                   rows));
  exec("UPDATE conversations_fts_docsize SET sz = zeroblob(5) WHERE id % 3 = 0");
  for (const auto& phrases :
       {std::vector<std::string>{R"("alpha")"}, {R"("alpha")", R"("beta")"}}) {
    EXPECT_GT(compare(conn(), "conversations_fts", phrases, {0.0, 0.0, 4.0, 2.0, 1.0}).rows, 0);
  }
  auto ranked = rank_matches(conn(), "conversations_fts", {R"("alpha")"}, {});
  ASSERT_TRUE(ranked.has_value());
  EXPECT_FALSE(ranked->at(0).rank.has_value());
  EXPECT_EQ(ranked->at(ranked->size() - 1).rank, 0.0);
}

// Sizes are read from the size table, stepping through it with the rows or
// seeking: a row without a size record fails as bm25 fails on it.
TEST_F(RankTest, AMissingSizeRecordFailsAsBm25Does) {
  exec("DELETE FROM conversations_fts_docsize"
       " WHERE id = (SELECT max(rowid) FROM conversations_fts)");
  auto stmt = conn().prepare(
      "SELECT bm25(conversations_fts) FROM conversations_fts"
      " WHERE conversations_fts MATCH 'alpha'");
  ASSERT_TRUE(stmt.has_value());
  Result<bool> row = true;
  while (row && *row) row = stmt->step();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().sqlite_code(), SQLITE_CORRUPT_VTAB);

  auto ranked = rank_matches(conn(), "conversations_fts", {R"("alpha")"}, {});
  ASSERT_FALSE(ranked.has_value());
  EXPECT_EQ(ranked.error().sqlite_code(), SQLITE_CORRUPT_VTAB);
}

}  // namespace
}  // namespace quorvel::store
