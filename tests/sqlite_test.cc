#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::base {
namespace {

// A failed bind is reported by the next step, also after the statement was
// moved: into a new statement or onto an existing one, owned or cached.
TEST(StatementTest, ABindErrorSurvivesAMove) {
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value()) << conn.error().full();
  for (bool cached : {false, true}) {
    for (bool assigned : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cached " << cached << ", assigned " << assigned);
      auto stmt = cached ? conn->cached("SELECT ?1") : conn->prepare("SELECT ?1");
      ASSERT_TRUE(stmt.has_value()) << stmt.error().full();
      stmt->bind(2, int64_t{7});  // there is no second parameter
      std::optional<sql::Statement> moved;
      if (assigned) {
        moved.emplace();
        *moved = std::move(*stmt);
      } else {
        moved.emplace(std::move(*stmt));
      }
      auto row = moved->step();
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(row.error().sqlite_code(), SQLITE_RANGE);
    }
  }
}

}  // namespace
}  // namespace quorvel::base
