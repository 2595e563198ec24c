// Helpers shared by the store tests: a fresh store on a fixed clock,
// conversation builders and a row dumper.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "store/ids.h"
#include "store/ingest.h"
#include "test_util.h"

namespace quorvel::testing {

// Rows of `sql`, one line each, columns joined by "|"; NULL as "NULL".
inline std::string dump_rows(base::sql::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql << ": " << stmt.error().full();
  if (!stmt) return {};
  std::string out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << row.error().full();
    if (!row || !*row) return out;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i > 0) out += "|";
      auto* text = sqlite3_column_text(stmt->raw(), i);
      out += stmt->column_type(i) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(text);
    }
    out += "\n";
  }
}

// A new store in a private directory whose clock stands at `kStart`.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1'700'000'000'000;

  void SetUp() override {
    auto opened = store::QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().full();
    db_.emplace(std::move(*opened));
    db_->set_clock(clock_);
  }

  store::QuorvelDb& db() { return *db_; }
  base::sql::Connection& conn() { return db_->conn(); }

  std::string dump(const std::string& sql) { return dump_rows(conn(), sql); }

  void exec(const std::string& sql) {
    auto s = conn().exec(sql);
    ASSERT_TRUE(s.has_value()) << sql << ": " << s.error().full();
  }

  // Stores `c` as a scan would: alone in its file.
  std::string import(const store::IngestConversation& c, const store::SessionMap& sessions = {}) {
    store::SourceFileStamp stamp{c.source_id, c.source_path.value_or("/f/" + c.external_id), 1, 1, "c", "m"};
    auto s = db().import_file(stamp, {c}, sessions);
    EXPECT_TRUE(s.has_value()) << s.error().full();
    return store::stable_conversation_id(c.source_id, c.external_id);
  }

  // Stores `c` as the browser bridge host does: `upsert_in` in its own
  // immediate transaction.
  std::string capture(const store::IngestConversation& c) {
    auto tx = base::sql::Transaction::begin(conn(), base::sql::TxMode::kImmediate);
    EXPECT_TRUE(tx.has_value());
    auto id = db().upsert_in(conn(), c, false);
    EXPECT_TRUE(id.has_value()) << id.error().full();
    EXPECT_TRUE(tx->commit().has_value());
    return id.value_or("");
  }

  base::TempDir dir_ = make_temp_dir();
  base::ManualClock clock_{kStart};
  std::optional<store::QuorvelDb> db_;
};

inline store::IngestMessage msg(std::string role, std::string text,
                                std::optional<int64_t> created_at = std::nullopt) {
  return store::IngestMessage{std::move(role), std::move(text), created_at};
}

inline store::IngestConversation conversation(store::SourceId source, std::string external_id,
                                              std::string title,
                                              std::vector<store::IngestMessage> messages) {
  store::IngestConversation c;
  c.source_id = source;
  c.external_id = std::move(external_id);
  c.title = std::move(title);
  c.messages = std::move(messages);
  c.first_message_at = 1000;
  c.last_message_at = 2000;
  return c;
}

}  // namespace quorvel::testing
