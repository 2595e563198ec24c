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

  // Ranks the rows holding every one of `phrases` with `weights`, checks
  // each rank against bm25's value for its row and the order of the rows;
  // the number of rows, or -1 after a failure was reported.
  int compare(sql::Connection& conn, const std::vector<std::string>& phrases,
              const std::vector<double>& weights) {
    auto ranked = db::rank_matches(conn, phrases, weights);
    EXPECT_TRUE(ranked.has_value()) << ranked.error().full();
    if (!ranked) return -1;
    std::string args;
    for (double w : weights) args += fmt::format(", {}", w);
    std::string match;
    for (const auto& p : phrases) match += (match.empty() ? "" : " AND ") + p;
    const std::string context = fmt::format("{} weights{}", match, args);
    auto stmt =
        conn.prepare(fmt::format("SELECT bm25(conversations_fts{}) FROM conversations_fts"
                                 " WHERE conversations_fts MATCH ?1 AND rowid = ?2",
                                 args));
    EXPECT_TRUE(stmt.has_value());
    if (!stmt) return -1;
    for (size_t i = 0; i < ranked->size(); ++i) {
      const db::RankedRow r = ranked->at(i);
      if (i > 0) {
        EXPECT_LE(ranked->at(i - 1).rank, r.rank) << context;
      }
      stmt->reset();
      stmt->bind(1, match).bind(2, r.fts_rowid);
      auto row = stmt->step();
      EXPECT_TRUE(row.has_value() && *row) << context << " row " << r.fts_rowid;
      if (!row || !*row) return -1;
      const double bm25 = sqlite3_column_double(stmt->raw(), 0);
      EXPECT_EQ(std::bit_cast<uint64_t>(bm25), std::bit_cast<uint64_t>(r.rank))
          << context << " row " << r.fts_rowid << ": " << bm25 << " vs " << r.rank;
    }
    auto count =
        conn.prepare("SELECT count(*) FROM conversations_fts WHERE conversations_fts MATCH ?1");
    count->bind(1, match);
    EXPECT_TRUE(count->step().value_or(false));
    EXPECT_EQ(sqlite3_column_int64(count->raw(), 0), static_cast<int64_t>(ranked->size()))
        << context;
    return static_cast<int>(ranked->size());
  }
};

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
  for (const Case& c : cases) {
    for (const auto& w : weights) {
      EXPECT_EQ(compare(conn(), c.phrases, w), c.rows) << c.phrases.front();
    }
  }

  auto read_only = QuorvelDb::open_read_only(dir_.path() / "quorvel.db");
  ASSERT_TRUE(read_only.has_value()) << read_only.error().full();
  EXPECT_EQ(compare(read_only->conn(), {R"("alpha")"}, weights[0]), 82);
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

  auto ranked = db::rank_matches(conn(), {R"("alpha")"}, std::vector<double>{});
  ASSERT_FALSE(ranked.has_value());
  EXPECT_EQ(ranked.error().sqlite_code(), SQLITE_CORRUPT_VTAB);
}

}  // namespace
}  // namespace quorvel
