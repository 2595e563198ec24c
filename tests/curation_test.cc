/*
 * Exercises QuorvelDb::update_conversation_curation against the single conversation that the
 * fixture imports before each test. Each test builds CurationUpdate values, applies them through
 * update, and reads back the conversations row, the full-text rows and the content hash as
 * pipe-separated text through dump to see which of them changed. In the update struct, a field
 * left unset means "leave as is". Edits within a test run in sequence, so each expectation depends
 * on the state the earlier edits left behind.
 */
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using testing::conversation;
using testing::msg;
using testing::StoreTest;

class CurationTest : public StoreTest {
 protected:
  // Every test starts from one stored conversation whose id is kept in id_ for the helpers below.
  void SetUp() override {
    StoreTest::SetUp();
    id_ = import(conversation(SourceId::kCodex, "e", "Title", {msg("user", "body")}));
  }
  // Fails the test at once when the store reports an error, printing the full error chain.
  void update(const CurationUpdate& u) {
    auto s = db().update_conversation_curation(id_, u);
    ASSERT_TRUE(s.has_value()) << s.error().full();
  }
  // Returns the six curation columns of the fixture's row, in the order the expected strings below
  // rely on.
  std::string columns() {
    return dump("SELECT display_title, pinned, favorited, archived, user_note, tags_json "
                "FROM conversations WHERE id = '" + id_ + "'");
  }
  std::string hash() { return dump("SELECT content_hash FROM conversations"); }
  std::string fts() { return dump("SELECT title_text, note_text FROM conversations_fts"); }

  std::string id_;
};

// The cases run in order against one row, so a case with nothing given expects whatever the
// previous case stored. Surrounding whitespace is trimmed but inner runs are kept ("  My  title
// \n" becomes "My  title"). A value that is blank after trimming clears the column to NULL, as
// does an explicit inner nullopt.
TEST_F(CurationTest, DisplayTitleIsLeftClearedOrTrimmed) {
  struct Case {
    Clearable<std::string> edit;
    const char* want;
  } cases[] = {
      {std::optional<std::string>("  My  title \n"), "My  title"},
      {std::nullopt, "My  title"},                    // left out
      {std::optional<std::string>(" \t "), "NULL"},   // blank clears
      {std::optional<std::string>("Again"), "Again"},
      {std::optional<std::optional<std::string>>(std::optional<std::string>()), "NULL"},  // cleared
  };
  for (const auto& c : cases) {
    CurationUpdate u;
    u.display_title = c.edit;
    update(u);
    EXPECT_EQ(dump("SELECT display_title FROM conversations"), std::string(c.want) + "\n");
  }
}

// Flags and tags change only their own columns. Tags are stored as a JSON array in the given
// order, with duplicates kept and quotes escaped. Neither the content hash nor the full-text row
// moves.
TEST_F(CurationTest, FlagsAndTagsLeaveIndexAndHashAlone) {
  const std::string before_hash = hash(), before_fts = fts();
  CurationUpdate u;
  u.pinned = true;
  u.favorited = true;
  u.archived = true;
  u.tags = std::vector<std::string>{"b", "a", "b", "quote\""};
  update(u);
  EXPECT_EQ(columns(), "NULL|1|1|1||[\"b\",\"a\",\"b\",\"quote\\\"\"]\n");
  EXPECT_EQ(hash(), before_hash);
  EXPECT_EQ(fts(), before_fts);

  update(CurationUpdate{});  // nothing given: nothing changes
  EXPECT_EQ(columns(), "NULL|1|1|1||[\"b\",\"a\",\"b\",\"quote\\\"\"]\n");

  // Reset so that only pinned is given, proving the other flags and tags survive an update that
  // leaves them out.
  u = {};
  u.pinned = false;
  update(u);
  EXPECT_EQ(columns(), "NULL|0|1|1||[\"b\",\"a\",\"b\",\"quote\\\"\"]\n");
}

// The note is stored exactly as given, untrimmed, while its indexed copy has the email redacted.
// The indexed title is the display title, then a space, then the original title, so an empty
// display title leaves a leading space. Clearing both the note and the display title brings the
// hash back to its first value.
TEST_F(CurationTest, NoteAndDisplayTitleRefreshIndexAndHash) {
  const std::string before = hash();
  CurationUpdate u;
  u.user_note = "  call bob@example.com ";
  update(u);
  EXPECT_EQ(columns(), "NULL|0|0|0|  call bob@example.com |[]\n");
  EXPECT_EQ(fts(), " Title |  call [REDACTED:email] \n");
  const std::string with_note = hash();
  EXPECT_NE(with_note, before);
  u = {};
  u.display_title = std::optional<std::string>("Mine");
  update(u);
  EXPECT_EQ(fts(), "Mine Title |  call [REDACTED:email] \n");
  EXPECT_NE(hash(), with_note);
  // An empty note and a cleared display title together restore the content the first hash was
  // computed from.
  u.user_note = "";
  u.display_title = std::optional<std::string>();
  update(u);
  EXPECT_EQ(hash(), before);
}

// A temporary trigger makes only the tags write fail. The test then checks that pinned and the
// note, given in the same call, are rolled back too, that the trigger's message is surfaced, and
// that no transaction is left open.
TEST_F(CurationTest, AFailingStatementUndoesTheWholeCall) {
  exec("CREATE TEMP TRIGGER refuse_tags BEFORE UPDATE OF tags_json ON conversations "
       "BEGIN SELECT RAISE(ABORT, 'no tags'); END");
  CurationUpdate u;
  u.pinned = true;
  u.user_note = "n";
  u.tags = std::vector<std::string>{"x"};
  auto s = db().update_conversation_curation(id_, u);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "no tags");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(columns(), "NULL|0|0|0||[]\n");
}

// Soft deletion succeeds when repeated and for an unknown id. Curating an unknown id also succeeds
// and changes nothing. The row stays with its message count, its full-text row is removed while
// the map row remains, and later note edits still change the hash without indexing the
// conversation again.
TEST_F(CurationTest, SoftDeletionHidesForGoodButCurationStillApplies) {
  ASSERT_TRUE(db().soft_delete_conversation(id_).has_value());
  ASSERT_TRUE(db().soft_delete_conversation(id_).has_value());
  ASSERT_TRUE(db().soft_delete_conversation("conv_not_stored").has_value());
  CurationUpdate pin;
  pin.pinned = true;
  ASSERT_TRUE(db().update_conversation_curation("conv_not_stored", pin).has_value());
  EXPECT_EQ(dump("SELECT soft_deleted, message_count FROM conversations"), "1|1\n");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations_fts"), "0\n");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations_fts_map"), "1\n");

  const std::string before = hash();
  CurationUpdate u;
  u.user_note = "still editable";
  update(u);
  EXPECT_NE(hash(), before);
  EXPECT_EQ(dump("SELECT count(*) FROM conversations_fts"), "0\n");
  EXPECT_FALSE(db().get_conversation_summary(id_).value().has_value());
}

}  // namespace
}  // namespace quorvel::store
