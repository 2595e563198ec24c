#include "store/fts_rank.h"

#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "store_test_util.h"

namespace quorvel {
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

  // Runs both functions over every row `match` finds, in `order`; the
  // number of rows, or -1 after a failure was reported.
  int compare(sql::Connection& conn, const std::string& match, const std::string& weights,
              const std::string& order) {
    const std::string sql = fmt::format(
        "SELECT rowid, bm25(conversations_fts{0}), {1}(conversations_fts{0})"
        " FROM conversations_fts WHERE conversations_fts MATCH ?1{2}",
        weights, db::kRankFunction, order);
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql;
    if (!stmt) return -1;
    stmt->bind(1, match);
    int rows = 0;
    for (;; ++rows) {
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().full();
      if (!row) return -1;
      if (!*row) return rows;
      const double bm25 = sqlite3_column_double(stmt->raw(), 1);
      const double ours = sqlite3_column_double(stmt->raw(), 2);
      EXPECT_EQ(std::bit_cast<uint64_t>(bm25), std::bit_cast<uint64_t>(ours))
          << match << " weights" << weights << order << " row " << sqlite3_column_int64(stmt->raw(), 0)
          << ": " << bm25 << " vs " << ours;
    }
  }
};

TEST_F(RankTest, EveryRowRanksExactlyAsBm25) {
  struct Case {
    const char* match;
    int rows;
  };
  const Case cases[] = {
      {R"("alpha")", 82},                  // nearly every row, in the body and the note
      {R"("beta")", 29},                   // fewer rows: the note or the body
      {R"("gamma")", 28},                  // the title only
      {R"("alpha" AND "beta")", 29},       // the search's form: every token a phrase
      {R"("gamma" OR "then beta")", 35},   // rows where one phrase is absent
      {R"("beta alpha" AND "item 2")", 3}, // phrases of several tokens
      {R"("nowhere")", 0},
  };
  const char* weights[] = {", 0.0, 0.0, 4.0, 2.0, 1.0", ", 0.0, 0.0, 0.3, 1.7, 0.1", ", 0.5", ""};
  // Ascending is the index's own order (the size table is stepped through);
  // descending makes every row a seek.
  const char* orders[] = {"", " ORDER BY rowid DESC"};
  for (const Case& c : cases) {
    for (const char* w : weights) {
      for (const char* order : orders) {
        EXPECT_EQ(compare(conn(), c.match, w, order), c.rows) << c.match << w << order;
      }
    }
  }

  auto read_only = QuorvelDb::open_read_only(dir_.path() / "quorvel.db");
  ASSERT_TRUE(read_only.has_value()) << read_only.error().full();
  EXPECT_EQ(compare(read_only->conn(), R"("alpha")", weights[0], ""), 82);
}

TEST_F(RankTest, AMissingSizeRecordFailsAsBm25Does) {
  exec("DELETE FROM conversations_fts_docsize WHERE id = (SELECT max(rowid) FROM conversations_fts)");
  for (const char* fn : {"bm25", db::kRankFunction}) {
    auto stmt = conn().prepare(fmt::format(
        "SELECT {}(conversations_fts) FROM conversations_fts WHERE conversations_fts MATCH 'alpha'",
        fn));
    ASSERT_TRUE(stmt.has_value());
    Result<bool> row = true;
    while (row && *row) row = stmt->step();
    ASSERT_FALSE(row.has_value()) << fn;
    EXPECT_EQ(row.error().sqlite_code(), SQLITE_CORRUPT_VTAB) << fn;
  }
}

}  // namespace
}  // namespace quorvel
