// The conversation and memory-card commands: listing filters, curation,
// soft deletion, and how a hand-edited card is assembled and stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "conversation_commands.h"
#include "desktop_test_util.h"
#include "handoff/cli_refiner.h"
#include "store_test_util.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

using ::testing::HasSubstr;
using testing::conversation;
using testing::msg;

// "none", "some" or the error of an optional result.
template <typename T>
std::string shape(const CommandResult<std::optional<T>>& r) {
  // An error result yields its error text; otherwise the inner optional picks "some" or "none", so
  // a lookup that found nothing is told apart from one that failed.
  if (!r) return r.error();
  return *r ? "some" : "none";
}
// The error of a result, or "(ok)".
template <typename T>
std::string error_of(const CommandResult<T>& r) {
  // Success becomes the fixed text "(ok)", so a table of cases can compare successes and failures
  // as plain strings without looking at the value.
  return r ? "(ok)" : r.error();
}

// Each test gets a fresh temporary directory holding both the data directory and quorvel.db, so
// nothing stored by one test is seen by another.
class ConversationCommandsTest : public ::testing::Test {
 protected:
  ConversationCommandsTest() {
    AppPaths paths;
    // dir_ is declared before state_, so it is already built when its path is read here, and it is
    // destroyed after state_, since members are destroyed in reverse order.
    paths.data_dir = dir_.path();
    state_ = testing::make_app_state(dir_.path() / "quorvel.db", std::move(paths));
  }

  // Stores the conversations as one scanned file; returns their ids.
  std::vector<std::string> store(const std::vector<store::IngestConversation>& all) {
    return testing::import_conversations(*state_, all);
  }
  std::string store_one(store::SourceId source, const std::string& external_id,
                        const std::string& title) {
    // The single user message contains the title, so a search for a word of the title finds it;
    // front() assumes the import returned at least one id.
    return store({conversation(source, external_id, title, {msg("user", "about " + title)})}).front();
  }

  void with_db(const std::function<void(store::QuorvelDb&)>& f) {
    // The store handle is fetched anew for each use; ASSERT_TRUE in this void helper returns only
    // from the helper, so f is skipped but the test goes on.
    auto db = state_->db();
    ASSERT_TRUE(db);
    f(**db);
  }
  std::string dump(const std::string& sql) {
    auto db = state_->db();
    // EXPECT_TRUE rather than ASSERT_TRUE, because ASSERT macros can only be used in functions
    // that return void.
    EXPECT_TRUE(db);
    return testing::dump_rows((**db).conn(), sql);
  }
  std::string content_hash(const std::string& id) {
    auto db = state_->db();
    EXPECT_TRUE(db);
    // A conversation without a hash comes back as the text "none"; the card tests compare this
    // against the source hash a save records.
    return (**db).get_conversation_content_hash(id).value().value_or("none");
  }

  std::vector<std::string> listed_ids(const ListQueryPayload& payload) {
    auto listed = list_conversations(*state_, payload);
    // A failed listing is reported here and then treated as an empty list, so the comparison in
    // the test shows which ids were wanted.
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    for (const auto& s : listed.value_or(std::vector<store::ConversationSummary>{}))
      ids.push_back(s.id);
    return ids;
  }

  // Starts from a default payload and applies only what the lambda sets, so each table case
  // differs from {} in one field.
  static ListQueryPayload query(const std::function<void(ListQueryPayload&)>& set) {
    ListQueryPayload q;
    set(q);
    return q;
  }
  static CurationPayload pin(const std::string& id) {
    CurationPayload p;
    p.conversation_id = id;
    p.pinned = true;
    return p;
  }
  static SaveMemoryCardPayload edit(std::string id, std::string goal) {
    // The fields follow the payload's order: id, goal, decisions, constraints, open questions.
    // Only the id and goal vary, so tests can check that the three lists survive a save.
    return {std::move(id), std::move(goal), {"keep it small"}, {"no network"}, {"which port?"}};
  }

  base::TempDir dir_ = testing::make_temp_dir();
  std::unique_ptr<AppState> state_;
};

TEST_F(ConversationCommandsTest, ListingFilters) {
  // Three conversations, of which one is archived and one is pinned and favorited; the pinned one
  // lists first whenever no filter removes it.
  const std::string alpha = store_one(store::SourceId::kCodex, "c1", "alpha plan");
  const std::string old = store_one(store::SourceId::kCodex, "c2", "archived plan");
  const std::string star = store_one(store::SourceId::kClaudeCode, "k1", "starred plan");
  CurationPayload archive;
  archive.conversation_id = old;
  archive.archived = true;
  // Archiving happens before any listing, so every case below runs against the archived state.
  ASSERT_TRUE(update_curation(*state_, archive));
  CurationPayload pin_and_star;
  pin_and_star.conversation_id = star;
  pin_and_star.pinned = true;
  pin_and_star.favorited = true;
  ASSERT_TRUE(update_curation(*state_, pin_and_star));

  using Ids = std::vector<std::string>;
  // Each expectation holds either the ids in listing order or the exact error text; the variant
  // decides which branch of the loop checks it.
  struct Case {
    const char* name;
    ListQueryPayload payload;
    std::variant<Ids, std::string> expected;  // the ids in order, or the error
  } cases[] = {
      {"everything", {}, Ids{star, alpha}},
      {"empty source", query([](auto& q) { q.source_id = ""; }), Ids{star, alpha}},
      {"blank source", query([](auto& q) { q.source_id = " \t"; }), Ids{star, alpha}},
      {"one source", query([](auto& q) { q.source_id = "codex"; }), Ids{alpha}},
      {"a slug with a blank", query([](auto& q) { q.source_id = " codex"; }),
       std::string("unknown_source: codex")},
      {"a slug in capitals", query([](auto& q) { q.source_id = "Codex"; }),
       std::string("unknown_source:Codex")},
      {"pinned only", query([](auto& q) { q.pinned_only = true; }), Ids{star}},
      {"favourites only", query([](auto& q) { q.favorited_only = true; }), Ids{star}},
      {"search", query([](auto& q) { q.search = "alpha"; }), Ids{alpha}},
      {"an archived one is never listed", query([](auto& q) { q.search = "archived"; }), Ids{}},
  };
  // Empty and blank source ids mean no filter, but a slug is matched exactly: a leading blank or a
  // capital letter is neither trimmed nor folded, and the slug is echoed in the unknown_source
  // error. The archived conversation matches its search yet is still left out.
  for (const auto& c : cases) {
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(error_of(list_conversations(*state_, c.payload)), *error) << c.name;
      continue;
    }
    EXPECT_EQ(listed_ids(c.payload), std::get<Ids>(c.expected)) << c.name;
  }
}

TEST_F(ConversationCommandsTest, ListingLimits) {
  std::vector<store::IngestConversation> many;
  // 151 is one more than the default page, so the default cap shows as 150 rather than as every
  // conversation.
  for (int i = 0; i < 151; ++i) {
    many.push_back(conversation(store::SourceId::kCodex, "c" + std::to_string(i), "t", {msg("user", "x")}));
  }
  store(many);
  EXPECT_EQ(listed_ids({}).size(), 150u) << "150 when no limit is given";
  // A limit of 0 is not rejected; the store raises it to one row.
  EXPECT_EQ(listed_ids(query([](auto& q) { q.limit = 0; })).size(), 1u) << "the store's clamp";
  // An explicit limit above the default is honoured, so all 151 come back.
  EXPECT_EQ(listed_ids(query([](auto& q) { q.limit = 151; })).size(), 151u);
}

TEST_F(ConversationCommandsTest, CurationChangesOnlyWhatIsGiven) {
  const std::string id = store_one(store::SourceId::kCodex, "c1", "plan");
  CurationPayload all;
  all.conversation_id = id;
  all.display_title = std::optional<std::string>("My title");
  all.favorited = true;
  all.user_note = "a note";
  all.tags = std::vector<std::string>{"a", "b"};
  ASSERT_TRUE(update_curation(*state_, all));
  // The second call sets only pinned. Every field the first call set must survive it, which shows
  // that fields left unset in a payload leave the stored value as it was.
  ASSERT_TRUE(update_curation(*state_, pin(id)));

  auto detail = get_conversation_detail(*state_, id);
  ASSERT_TRUE(detail && *detail);
  const store::ConversationSummary& s = (*detail)->summary;
  EXPECT_TRUE(s.pinned);
  EXPECT_EQ(s.display_title, "My title");
  EXPECT_TRUE(s.favorited);
  // archived was never given, so it keeps its default of false.
  EXPECT_FALSE(s.archived);
  EXPECT_EQ(s.user_note, "a note");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ConversationCommandsTest, SoftDeletionHidesTheConversationAndItsCard) {
  const std::string id = store_one(store::SourceId::kCodex, "c1", "plan");
  // An id that no stored conversation has gives an empty result, not an error.
  EXPECT_EQ(shape(get_conversation_detail(*state_, "conv_0000000000000000")), "none");
  EXPECT_EQ(shape(get_memory_card(*state_, id)), "none") << "no card yet";
  auto detail = get_conversation_detail(*state_, id);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->messages.size(), 1u);
  // A card is saved before deletion, so the later checks show that deletion hides a card that
  // exists and not just one that was never made.
  ASSERT_TRUE(save_memory_card_edits(*state_, edit(id, "before")));

  ASSERT_TRUE(soft_delete_conversation(*state_, id));
  EXPECT_EQ(shape(get_conversation_detail(*state_, id)), "none");
  // The only conversation is deleted, so an unfiltered listing is empty.
  EXPECT_TRUE(listed_ids({}).empty());
  EXPECT_EQ(shape(get_memory_card(*state_, id)), "none");

  // An edit still saves, against no content at all.
  auto saved = save_memory_card_edits(*state_, edit(id, "after"));
  ASSERT_TRUE(saved) << saved.error();
  // With its conversation hidden there is no content hash to record, so the card's source hash is
  // the empty string.
  EXPECT_EQ(saved->source_content_hash, "");
  // The row is still written: the stored goal is the new one and the hash column is empty.
  EXPECT_EQ(dump("SELECT goal, source_content_hash FROM memory_cards"), "after|\n");
  // The card stays hidden because its conversation is deleted, even though the row was just
  // updated.
  EXPECT_EQ(shape(get_memory_card(*state_, id)), "none");
}

TEST_F(ConversationCommandsTest, ANewCardIsManualAndShowsTheTextAsTyped) {
  const std::string id = store_one(store::SourceId::kCodex, "c1", "plan");
  store::DesktopSettings settings;
  // The stored locale decides the language of the rendered markdown, so the save has to read the
  // settings.
  settings.locale = store::ReleaseLocale::kKo;
  with_db([&](store::QuorvelDb& db) { ASSERT_TRUE(db.save_settings(settings)); });
  // The goal holds a bearer token, so the text the save returns can be compared with the text read
  // back later.
  const std::string goal = "call it with Authorization: Bearer abc.DEF-123_xyz";

  // created_at must fall between clock readings taken on either side of the save.
  const int64_t before = current_epoch_ms();
  auto saved = save_memory_card_edits(*state_, edit(id, goal));
  const int64_t after = current_epoch_ms();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->conversation_id, id);
  // A card that did not exist before is marked as written by hand.
  EXPECT_EQ(saved->cli_provider, "manual");
  // The recorded hash matches the conversation's current content, which is why is_stale is false.
  EXPECT_EQ(saved->source_content_hash, content_hash(id));
  EXPECT_FALSE(saved->is_stale);
  EXPECT_EQ(saved->goal, goal) << "the reply is not read back";
  // The markdown is rendered from the locale and the typed fields, passed in the same order as the
  // payload.
  EXPECT_EQ(saved->rendered_markdown, handoff::cli_refiner::render_memory_card_markdown(
                                          store::ReleaseLocale::kKo, goal, {"keep it small"},
                                          {"no network"}, {"which port?"}));
  EXPECT_GE(saved->created_at, before);
  EXPECT_LE(saved->created_at, after);
  // A new card has the same creation and update times.
  EXPECT_EQ(saved->updated_at, saved->created_at);

  auto read = get_memory_card(*state_, id);
  ASSERT_TRUE(read && *read);
  // Reading the card back gives the goal with the bearer token replaced, while the save's own
  // reply held the text as typed.
  EXPECT_EQ((*read)->goal, "call it with [REDACTED:bearer]");
  EXPECT_FALSE((*read)->is_stale);
  EXPECT_EQ((*read)->cli_provider, "manual");
}

TEST_F(ConversationCommandsTest, EditingARefinedCardKeepsItsProviderAndBirth) {
  const std::string id = store_one(store::SourceId::kCodex, "c1", "plan");
  store::MemoryCard refined;
  refined.conversation_id = id;
  refined.cli_provider = "codex";
  // A hash unlike the conversation's current one makes this card read back as stale.
  refined.source_content_hash = "v2:older";
  refined.goal = "g";
  refined.rendered_markdown = "# g";
  refined.created_at = 5;
  refined.updated_at = 6;
  // Written straight through the store rather than through the edit command, with provider codex
  // and the fixed times 5 and 6.
  with_db([&](store::QuorvelDb& db) { ASSERT_TRUE(db.save_memory_card(refined)); });
  auto stale = get_memory_card(*state_, id);
  ASSERT_TRUE(stale && *stale && (*stale)->is_stale);

  const int64_t before = current_epoch_ms();
  auto saved = save_memory_card_edits(*state_, edit(id, "new goal"));
  ASSERT_TRUE(saved) << saved.error();
  // The edit keeps the existing card's provider and creation time and moves only updated_at and
  // the hash forward.
  EXPECT_EQ(saved->cli_provider, "codex");
  EXPECT_EQ(saved->created_at, 5);
  EXPECT_GE(saved->updated_at, before);
  EXPECT_FALSE(saved->is_stale);
  // The hash is refreshed to the current content, which clears the stale flag both in the reply
  // and in the stored row.
  EXPECT_EQ(saved->source_content_hash, content_hash(id));

  auto read = get_memory_card(*state_, id);
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->is_stale);
  EXPECT_EQ((*read)->created_at, 5);
  // The edit's lists replace the card's own, which had none.
  EXPECT_EQ((*read)->decisions, std::vector<std::string>{"keep it small"});
}

TEST_F(ConversationCommandsTest, ACardForNoConversationFailsOnTheForeignKey) {
  // No conversation has this id, so the store's foreign key refuses the insert and its error text
  // is passed through.
  auto saved = save_memory_card_edits(*state_, edit("conv_missing", "g"));
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), HasSubstr("FOREIGN KEY"));
  // The failed save leaves no row behind.
  EXPECT_EQ(dump("SELECT COUNT(*) FROM memory_cards"), "0\n");
}

TEST_F(ConversationCommandsTest, ABrokenStoreFailsEveryCommand) {
  const std::string id = store_one(store::SourceId::kCodex, "c1", "plan");
  // Once the store is broken, every command in this file fails with the same error text, reads
  // included.
  testing::break_store(*state_);

  for (const std::string& error :
       {error_of(list_conversations(*state_, {})), error_of(get_conversation_detail(*state_, id)),
        error_of(update_curation(*state_, pin(id))), error_of(soft_delete_conversation(*state_, id)),
        error_of(get_memory_card(*state_, id)),
        error_of(save_memory_card_edits(*state_, edit(id, "g")))}) {
    EXPECT_EQ(error, "db_lock_poisoned");
  }
}

}  // namespace
}  // namespace quorvel::desktop
