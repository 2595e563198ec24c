/*
 * Tests the memory-card store: each test starts from one stored conversation, saves a card from a
 * template, and reads it back through get_memory_card, refinement_snapshot or
 * save_refinement_if_current. Staleness comes from comparing a card's source_content_hash with the
 * conversation's current hash, so tests change the conversation by storing it again or by editing
 * rows with exec. Reads redact secrets and parse the list columns leniently, while the row keeps
 * exactly what was saved.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <vector>

#include "store/db.h"
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixed time used for message and card timestamps, so checks can name it.
constexpr int64_t kT = 1'700'000'000'000;
constexpr const char* kBearer = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";

class MemoryCardsTest : public testing::StoreTest {
 protected:
  // The base SetUp runs first so db_ exists before the conversation is stored.
  void SetUp() override {
    StoreTest::SetUp();
    id_ = store({"plan the release"});
  }

  // Stores (or stores again) the conversation "c" with these user messages.
  std::string store(const std::vector<std::string>& texts) {
    // The external id never varies, so a second call stores the SetUp conversation again and
    // changes its content hash.
    IngestConversation c;
    c.external_id = "c";
    c.title = "Release";
    c.first_message_at = c.last_message_at = kT;
    for (const auto& t : texts) c.messages.push_back({"user", t, std::nullopt});
    return capture(c);
  }

  std::string current_hash() { return db_->get_conversation_content_hash(id_).value().value(); }

  // The decision holds quotes and a percent sign so the JSON list column must round-trip escaping;
  // open_questions stays empty to check that empty lists read back empty.
  MemoryCard card(std::string hash, int64_t at = kT) {
    MemoryCard c;
    c.conversation_id = id_;
    c.cli_provider = "claude";
    c.source_content_hash = std::move(hash);
    c.goal = "Ship it";
    c.decisions = {"use \"quotes\" 100%"};
    c.constraints = {"no downtime"};
    c.open_questions = {};
    c.rendered_markdown = "# Ship it";
    c.created_at = c.updated_at = at;
    return c;
  }

  std::string id_;
};

TEST_F(MemoryCardsTest, CardIsCurrentUntilTheConversationChanges) {
  EXPECT_FALSE(db_->get_memory_card(id_).value());
  ASSERT_TRUE(db_->save_memory_card(card(current_hash())));
  auto read = db_->get_memory_card(id_).value().value();
  EXPECT_FALSE(read.is_stale);
  EXPECT_EQ(read.conversation_id, id_);
  EXPECT_EQ(read.cli_provider, "claude");
  EXPECT_EQ(read.source_content_hash, current_hash());
  EXPECT_EQ(read.goal, "Ship it");
  EXPECT_THAT(read.decisions, ElementsAre("use \"quotes\" 100%"));
  EXPECT_THAT(read.constraints, ElementsAre("no downtime"));
  EXPECT_THAT(read.open_questions, IsEmpty());
  EXPECT_EQ(read.rendered_markdown, "# Ship it");

  // Adding a message changes the content hash, so the same saved card now reads stale.
  store({"plan the release", "and then some"});
  EXPECT_TRUE(db_->get_memory_card(id_).value()->is_stale);
}

TEST_F(MemoryCardsTest, AHashWithoutTheCurrentPrefixIsStaleEvenWhenEqual) {
  // This hash lacks the prefix that current hashes carry, so a card holding the same 'abc' still
  // reads stale.
  exec("UPDATE conversations SET content_hash='abc'");
  ASSERT_TRUE(db_->save_memory_card(card("abc")));
  EXPECT_TRUE(db_->get_memory_card(id_).value()->is_stale);
}

TEST_F(MemoryCardsTest, MalformedListsReadAsEmpty) {
  ASSERT_TRUE(db_->save_memory_card(card(current_hash())));
  // An object, unparsable text and an array of numbers each read as an empty list; the card's
  // other columns are unaffected.
  for (const char* stored : {"{\"a\":1}", "not json", "[1, 2]"}) {
    exec(fmt::format("UPDATE memory_cards SET decisions_json='{}'", stored));
    auto read = db_->get_memory_card(id_).value().value();
    EXPECT_THAT(read.decisions, IsEmpty()) << stored;
    EXPECT_THAT(read.constraints, ElementsAre("no downtime"));
    EXPECT_EQ(read.goal, "Ship it");
  }
}

TEST_F(MemoryCardsTest, StoredAsGivenAndRedactedOnTheWayOut) {
  MemoryCard secret = card(current_hash());
  secret.goal = std::string("call with ") + kBearer;
  secret.open_questions = {std::string("rotate ") + kBearer + "?"};
  secret.rendered_markdown = std::string("- ") + kBearer;
  ASSERT_TRUE(db_->save_memory_card(secret));
  // Reads the raw column to show the token was stored unredacted.
  auto stored = db_->conn().prepare("SELECT goal FROM memory_cards");
  ASSERT_TRUE(stored->step().value());
  EXPECT_EQ(*stored->column_text(0), secret.goal);

  auto read = db_->get_memory_card(id_).value().value();
  EXPECT_EQ(read.goal, "call with [REDACTED:bearer]");
  EXPECT_THAT(read.open_questions, ElementsAre("rotate [REDACTED:bearer]?"));
  EXPECT_EQ(read.rendered_markdown, "- [REDACTED:bearer]");
}

TEST_F(MemoryCardsTest, SavingAgainKeepsTheFirstCreationTime) {
  ASSERT_TRUE(db_->save_memory_card(card(current_hash(), kT)));
  // A later save replaces the fields and updated_at, but created_at stays from the first save.
  MemoryCard second = card(current_hash(), kT + 5000);
  second.cli_provider = "codex";
  second.goal = "Ship it later";
  ASSERT_TRUE(db_->save_memory_card(second));
  auto read = db_->get_memory_card(id_).value().value();
  EXPECT_EQ(read.created_at, kT);
  EXPECT_EQ(read.updated_at, kT + 5000);
  EXPECT_EQ(read.cli_provider, "codex");
  EXPECT_EQ(read.goal, "Ship it later");
}

TEST_F(MemoryCardsTest, DeletedConversationsHideTheirCardAndUnknownOnesHaveNone) {
  ASSERT_TRUE(db_->save_memory_card(card(current_hash())));
  // Each flag is reset after its check, so the two are tested one at a time.
  for (const char* flag : {"soft_deleted", "upstream_deleted"}) {
    exec(fmt::format("UPDATE conversations SET {}=1", flag));
    EXPECT_FALSE(db_->get_memory_card(id_).value()) << flag;
    exec(fmt::format("UPDATE conversations SET {}=0", flag));
  }
  // Hiding does not delete: the card row is still there.
  EXPECT_EQ(*db_->conn().query_i64("SELECT COUNT(*) FROM memory_cards"), 1);

  // Saving a card for an unknown conversation id fails.
  MemoryCard orphan = card("v2:x");
  orphan.conversation_id = "conv_0000000000000000";
  EXPECT_FALSE(db_->save_memory_card(orphan));
}

TEST_F(MemoryCardsTest, SnapshotReadsDetailAndHashOfALiveConversation) {
  auto snapshot = db_->refinement_snapshot(id_);
  ASSERT_TRUE(snapshot) << snapshot.error().full();
  EXPECT_EQ(snapshot->detail.summary.id, id_);
  ASSERT_EQ(snapshot->detail.messages.size(), 1u);
  EXPECT_EQ(snapshot->content_hash, current_hash());

  // Unknown and soft-deleted conversations give the same conversation_not_found error.
  EXPECT_EQ(db_->refinement_snapshot("conv_0000000000000000").error().message(),
            "conversation_not_found");
  exec("UPDATE conversations SET soft_deleted=1");
  EXPECT_EQ(db_->refinement_snapshot(id_).error().message(), "conversation_not_found");
}

TEST_F(MemoryCardsTest, RefinementIsSavedOnlyWhileTheConversationIsUnchanged) {
  auto snapshot = db_->refinement_snapshot(id_).value();
  ASSERT_TRUE(db_->save_refinement_if_current(card(snapshot.content_hash)));
  EXPECT_EQ(db_->get_memory_card(id_).value()->goal, "Ship it");

  // A new message arrives while the next refinement runs.
  snapshot = db_->refinement_snapshot(id_).value();
  store({"plan the release", "one more thing"});
  // The late card carries the hash from before the new message, so it is refused and the earlier
  // goal stays.
  MemoryCard late = card(snapshot.content_hash);
  late.goal = "Outdated";
  auto saved = db_->save_refinement_if_current(late);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "conversation_changed");
  EXPECT_EQ(db_->get_memory_card(id_).value()->goal, "Ship it");

  const std::string now_current = current_hash();
  // Even with a matching hash, a soft-deleted conversation makes the conditional save fail as
  // conversation_changed.
  exec("UPDATE conversations SET soft_deleted=1");
  saved = db_->save_refinement_if_current(card(now_current));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "conversation_changed");
}

}  // namespace
}  // namespace quorvel::store
