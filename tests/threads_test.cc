/*
 * Tests the store's task threads, which are ordered lists of conversations, against a StoreTest
 * database whose clock the test moves forward. The fixture makes one-message conversations and
 * empty threads. It reads task_thread_items and task_threads rows by raw SQL so that positions,
 * gaps and update times can be checked directly. The rules checked are these: a conversation
 * belongs to one thread at a time; positions are never renumbered, so removals leave gaps; a new
 * item takes one past the highest position; soft-deleted members keep their rows but are not
 * counted. Clock steps between calls make each change to updated_at visible.
 */
#include <gmock/gmock.h>

#include <utility>
#include <vector>

#include "base/hash.h"
#include "store/db.h"
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A fixed millisecond time used for every test message.
constexpr int64_t kStart = 1'700'000'000'000;

class ThreadsTest : public testing::StoreTest {
 protected:
  // Stores a one-message conversation and returns its id.
  std::string conversation(std::string external_id, SourceId source = SourceId::kCodex) {
    IngestConversation c;
    c.source_id = source;
    c.external_id = std::move(external_id);
    c.title = "about " + c.external_id;
    // With a single message, the first and last message times are the same instant.
    c.first_message_at = c.last_message_at = kStart;
    c.messages.push_back({"user", "hello", kStart});
    return capture(c);
  }

  std::string thread(std::string_view title) {
    auto t = db_->create_task_thread_with_initial(title, std::nullopt);
    EXPECT_TRUE(t) << t.error().full();
    clock_.advance_ms(1);  // distinct creation times, so distinct ids
    return t->id;
  }

  // Links with manual origin and no parent or handoff id; an ASSERT failing inside this void
  // helper returns only from the helper, not from the calling test.
  void add(std::string_view thread_id, std::string_view conversation_id) {
    auto s = db_->add_conversation_to_thread(thread_id, conversation_id, std::nullopt,
                                             LinkOrigin::kManual, std::nullopt);
    ASSERT_TRUE(s) << s.error().full();
  }

  // Every item row of the thread, deleted conversations included.
  std::vector<std::pair<std::string, int64_t>> positions(std::string_view thread_id) {
    // Unlike detail reads, this sees every row, including members whose conversation is
    // soft-deleted, in position order.
    auto stmt = db_->conn().prepare(
        "SELECT conversation_id, position FROM task_thread_items WHERE thread_id=?1 "
        "ORDER BY position");
    stmt->bind(1, thread_id);
    std::vector<std::pair<std::string, int64_t>> out;
    while (stmt->step().value()) out.emplace_back(*stmt->column_text(0), *stmt->column_i64(1));
    return out;
  }

  int64_t updated_at(std::string_view thread_id) {
    auto stmt = db_->conn().prepare("SELECT updated_at FROM task_threads WHERE id=?1");
    stmt->bind(1, thread_id);
    EXPECT_TRUE(stmt->step().value()) << thread_id;
    return *stmt->column_i64(0);
  }

  int64_t thread_count() { return *db_->conn().query_i64("SELECT COUNT(*) FROM task_threads"); }
};

// The id is hashed from the stored, cleaned title, not from the given one. Whitespace only becomes
// "Untitled Thread", 150 characters are cut to 100, runs of whitespace collapse to one space, a
// bearer token is redacted, and quotes and percent signs are kept. The description is trimmed.
TEST_F(ThreadsTest, CreateLabelsTitleAndDerivesIdFromStoredTitle) {
  struct Case {
    std::string given, stored;
  };
  const std::vector<Case> cases = {
      {" \n\t ", "Untitled Thread"},
      {std::string(150, 'x'), std::string(100, 'x')},
      {"Fix  the\nlogin", "Fix the login"},
      {"token Bearer abcdefghijklmnopqrstuvwxyz0123", "token [REDACTED:bearer]"},
      {"50% \"off\" 'now'", "50% \"off\" 'now'"},
  };
  for (const Case& c : cases) {
    auto t = db_->create_task_thread(c.given, "  notes \n");
    ASSERT_TRUE(t) << t.error().full();
    EXPECT_EQ(t->title, c.stored);
    // The hashed text is "thr:", the title, ":" and the creation time in nanoseconds; at now_ms 5
    // with title T that is "thr:T:5000000", and only the first 12 hex digits follow "thr_".
    EXPECT_EQ(t->id, "thr_" + base::blake3_hex("thr:" + c.stored + ":" +
                                               std::to_string(clock_.now_ms() * 1000000))
                                  .substr(0, 12));
    EXPECT_EQ(t->description, "notes");
    EXPECT_EQ(t->item_count, 0u);
    EXPECT_EQ(t->created_at, clock_.now_ms());
    EXPECT_EQ(t->updated_at, clock_.now_ms());
    auto detail = db_->get_task_thread_detail(t->id).value();
    ASSERT_TRUE(detail) << c.given;
    EXPECT_EQ(detail->thread.title, c.stored);
    EXPECT_EQ(detail->thread.description, "notes");
    // Without the step, cases with the same stored title would produce the same id.
    clock_.advance_ms(1);
  }
}

TEST_F(ThreadsTest, CreateWithInitialConversation) {
  const std::string a = conversation("a", SourceId::kCursor);
  // The initial conversation becomes position 0 with manual origin, no parent and no handoff id,
  // linked at the thread's creation time.
  auto t = db_->create_task_thread_with_initial("Plan", a).value();
  EXPECT_EQ(t.item_count, 1u);
  EXPECT_THAT(t.source_ids, ElementsAre(SourceId::kCursor));
  auto detail = db_->get_task_thread_detail(t.id).value().value();
  ASSERT_EQ(detail.nodes.size(), 1u);
  EXPECT_EQ(detail.nodes[0].conversation_id, a);
  EXPECT_EQ(detail.nodes[0].link_origin, "manual");
  EXPECT_EQ(detail.nodes[0].position, 0u);
  EXPECT_EQ(detail.nodes[0].linked_at, t.created_at);
  EXPECT_EQ(detail.nodes[0].parent_conversation_id, std::nullopt);
  EXPECT_EQ(detail.nodes[0].handoff_id, std::nullopt);

  clock_.advance_ms(1);
  // A blank conversation id is taken as no initial conversation rather than as an unknown one.
  auto blank = db_->create_task_thread_with_initial("Empty", "   ").value();
  EXPECT_EQ(blank.item_count, 0u);
  EXPECT_TRUE(positions(blank.id).empty());
}

TEST_F(ThreadsTest, CreateWithUnknownOrDeletedConversationLeavesNoThread) {
  const std::string gone = conversation("gone");
  exec("UPDATE conversations SET soft_deleted=1");
  for (std::string_view id : {std::string_view("conv_missing"), std::string_view(gone)}) {
    // A missing or soft-deleted conversation fails the whole call, and the thread row is not kept
    // either, as the count of zero below shows.
    auto t = db_->create_task_thread_with_initial("Plan", id);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "conversation_not_found");
  }
  EXPECT_EQ(thread_count(), 0);
}

TEST_F(ThreadsTest, AddingMovesConversationToTheEndOfTheOtherThread) {
  const std::string a = thread("A"), b = thread("B");
  const std::string x = conversation("x"), y = conversation("y"), z = conversation("z");
  add(a, x);
  add(b, y);
  add(b, z);
  const int64_t a_touched = updated_at(a);
  clock_.advance_ms(100);
  // x is already in a, so adding it to b moves it. It leaves a and lands at b's highest position
  // plus one, giving 2. Only b's update time moves; a keeps its old one even though it lost an
  // item.
  add(b, x);
  EXPECT_TRUE(positions(a).empty());
  EXPECT_THAT(positions(b), ElementsAre(Pair(y, 0), Pair(z, 1), Pair(x, 2)));
  EXPECT_EQ(updated_at(b), clock_.now_ms());
  EXPECT_EQ(updated_at(a), a_touched);
  EXPECT_TRUE(db_->get_task_thread_detail(a).value());  // the emptied thread stays
}

TEST_F(ThreadsTest, AddingAgainKeepsPositionAndLinkTimeAndEarlierParent) {
  const std::string t = thread("T");
  const std::string p = conversation("p"), x = conversation("x"), y = conversation("y");
  // The first link records parent p, the auto_push origin and a handoff id, at position 0.
  ASSERT_TRUE(db_->add_conversation_to_thread(t, x, p, LinkOrigin::kAutoPush, "hf_0123456789"));
  const int64_t linked = clock_.now_ms();
  add(t, y);
  clock_.advance_ms(50);
  add(t, x);  // no parent, no handoff id, a new origin
  auto nodes = db_->get_task_thread_detail(t).value()->nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].conversation_id, x);
  EXPECT_EQ(nodes[0].position, 0u);
  // Re-adding keeps the first link time and position 0, takes the new origin, and keeps the old
  // parent and handoff id because the new call passed none.
  EXPECT_EQ(nodes[0].linked_at, linked);
  EXPECT_EQ(nodes[0].link_origin, "manual");
  EXPECT_EQ(nodes[0].parent_conversation_id, p);
  EXPECT_EQ(nodes[0].handoff_id, "hf_0123456789");

  // Non-empty parent and handoff values do replace the stored ones, and the origin follows the
  // latest call.
  ASSERT_TRUE(db_->add_conversation_to_thread(t, x, y, LinkOrigin::kAutoPull, "hf_aaaaaaaaaa"));
  nodes = db_->get_task_thread_detail(t).value()->nodes;
  EXPECT_EQ(nodes[0].parent_conversation_id, y);
  EXPECT_EQ(nodes[0].handoff_id, "hf_aaaaaaaaaa");
  EXPECT_EQ(nodes[0].link_origin, "auto_pull");
}

TEST_F(ThreadsTest, RemovalLeavesAGapAndTouchesTheThread) {
  const std::string t = thread("T");
  const std::string x = conversation("x"), y = conversation("y"), z = conversation("z");
  add(t, x);
  add(t, y);
  add(t, z);
  clock_.advance_ms(10);
  // Removing y leaves z at 2 rather than shifting it down, and the removal touches the thread.
  ASSERT_TRUE(db_->remove_conversation_from_thread(t, y));
  EXPECT_THAT(positions(t), ElementsAre(Pair(x, 0), Pair(z, 2)));
  EXPECT_EQ(updated_at(t), clock_.now_ms());
  add(t, y);
  // y comes back at 3, one past the highest position 2, not at the item count 2.
  EXPECT_THAT(positions(t), ElementsAre(Pair(x, 0), Pair(z, 2), Pair(y, 3)));
  // Removing a pair that is not linked, or from a thread that does not exist, still reports
  // success.
  EXPECT_TRUE(db_->remove_conversation_from_thread(t, "conv_not_there"));
  EXPECT_TRUE(db_->remove_conversation_from_thread("thr_missing", x));
}

TEST_F(ThreadsTest, MergeAppendsInOrderDeletesSourceAndTouchesTarget) {
  const std::string a = thread("A"), b = thread("B");
  std::vector<std::string> c, d;
  for (int i = 0; i < 6; ++i) c.push_back(conversation("a" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) d.push_back(conversation("b" + std::to_string(i)));
  for (const auto& id : c) add(a, id);
  for (const auto& id : d) add(b, id);
  // Before the merge, a holds positions 0, 1 and 5, and b holds 0 and 3.
  for (int i : {2, 3, 4}) ASSERT_TRUE(db_->remove_conversation_from_thread(a, c[i]));
  for (int i : {1, 2}) ASSERT_TRUE(db_->remove_conversation_from_thread(b, d[i]));
  ASSERT_THAT(positions(a), ElementsAre(Pair(c[0], 0), Pair(c[1], 1), Pair(c[5], 5)));
  ASSERT_THAT(positions(b), ElementsAre(Pair(d[0], 0), Pair(d[3], 3)));

  // Into itself: nothing changes, not even the update time.
  const int64_t a_touched = updated_at(a);
  clock_.advance_ms(10);
  ASSERT_TRUE(db_->merge_task_threads(a, a));
  EXPECT_EQ(updated_at(a), a_touched);

  // The first argument is merged into the second. a's items keep their order but not their gaps:
  // from b's highest position 3 they take 4, 5 and 6. Thread a is then deleted and b is touched.
  ASSERT_TRUE(db_->merge_task_threads(a, b));
  EXPECT_FALSE(db_->get_task_thread_detail(a).value());
  EXPECT_THAT(positions(b), ElementsAre(Pair(d[0], 0), Pair(d[3], 3), Pair(c[0], 4),
                                        Pair(c[1], 5), Pair(c[5], 6)));
  EXPECT_EQ(updated_at(b), clock_.now_ms());
}

// z is at b's position 0; a's x and y would take 2 and 3.
TEST_F(ThreadsTest, MergeUsesUpPositionsOfSkippedItems) {
  const std::string a = thread("A"), b = thread("B");
  const std::string x = conversation("x"), y = conversation("y"), z = conversation("z");
  add(a, x);
  add(a, y);
  add(b, z);
  // A conversation in both threads cannot arise through the operations; put
  // one there by hand to see that it is skipped and still takes a position.
  exec("INSERT INTO task_thread_items (thread_id, conversation_id, link_origin, position, "
       "linked_at) VALUES ('" + b + "', '" + x + "', 'manual', 1, 0)");
  // x is already in b at position 1, so it is skipped but still uses up position 2; y therefore
  // lands at 3.
  ASSERT_TRUE(db_->merge_task_threads(a, b));
  EXPECT_THAT(positions(b), ElementsAre(Pair(z, 0), Pair(x, 1), Pair(y, 3)));
}

TEST_F(ThreadsTest, MissingThreadFailsOnTheForeignKeyAndChangesNothing) {
  const std::string a = thread("A");
  const std::string x = conversation("x");
  add(a, x);
  const int64_t touched = updated_at(a);
  clock_.advance_ms(10);

  // An unknown thread or an unknown conversation makes the add fail. Merging into an unknown
  // target fails too. In all three cases a's items and update time are left as they were.
  EXPECT_FALSE(db_->add_conversation_to_thread("thr_missing", x, std::nullopt,
                                               LinkOrigin::kManual, std::nullopt));
  EXPECT_FALSE(db_->add_conversation_to_thread(a, "conv_missing", std::nullopt,
                                               LinkOrigin::kManual, std::nullopt));
  EXPECT_FALSE(db_->merge_task_threads(a, "thr_missing"));
  EXPECT_THAT(positions(a), ElementsAre(Pair(x, 0)));
  EXPECT_EQ(updated_at(a), touched);

  // Merging from a thread that does not exist moves nothing but touches.
  ASSERT_TRUE(db_->merge_task_threads("thr_missing", a));
  EXPECT_EQ(updated_at(a), clock_.now_ms());
}

TEST_F(ThreadsTest, DeleteTakesItemsAlong) {
  const std::string a = thread("A");
  const std::string x = conversation("x");
  add(a, x);
  // Deleting the thread also removes its item rows, so x is left in no thread. Deleting an id that
  // is already gone still succeeds.
  ASSERT_TRUE(db_->delete_task_thread(a));
  EXPECT_FALSE(db_->get_task_thread_detail(a).value());
  EXPECT_EQ(*db_->conn().query_i64("SELECT COUNT(*) FROM task_thread_items"), 0);
  EXPECT_TRUE(db_->delete_task_thread(a));
  EXPECT_FALSE(db_->get_conversation_thread_detail(x).value());
}

TEST_F(ThreadsTest, ListShowsAtMost200MostRecentlyTouchedFirst) {
  // The thread helper steps the clock 1 ms per thread, so t204 is the most recently updated. With
  // a cap of 200, t0 to t4 fall off and t5 is last.
  for (int i = 0; i < 205; ++i) thread("t" + std::to_string(i));
  auto list = db_->list_task_threads().value();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().title, "t204");
  EXPECT_EQ(list.back().title, "t5");
}

TEST_F(ThreadsTest, ListAndDetailCountOnlyLiveMembers) {
  const std::string t = thread("T");
  const std::string x = conversation("x", SourceId::kClaude), y = conversation("y", SourceId::kCursor),
                    z = conversation("z", SourceId::kClaude), gone = conversation("gone"),
                    odd = conversation("odd");
  // Five members in this order; gone is then soft-deleted and odd is moved to a source row that
  // matches no SourceId.
  for (const auto& id : {x, gone, y, z, odd}) add(t, id);
  exec("UPDATE conversations SET soft_deleted=1 WHERE id='" + gone + "'");
  exec("INSERT INTO app_sources (id, kind, capability, updated_at) VALUES ('mystery', 'local', "
       "'read_write', 0)");
  exec("UPDATE conversations SET source_id='mystery' WHERE id='" + odd + "'");

  auto listed = db_->list_task_threads().value();
  ASSERT_EQ(listed.size(), 1u);
  // Soft-deleted members are not counted, while the unknown-source member counts. source_ids gives
  // one entry per known-source member in position order, duplicates included, and leaves odd out.
  EXPECT_EQ(listed[0].item_count, 4u);  // the unknown source counts, unlisted
  EXPECT_THAT(listed[0].source_ids,
              ElementsAre(SourceId::kClaude, SourceId::kCursor, SourceId::kClaude));

  auto detail = db_->get_task_thread_detail(t).value().value();
  EXPECT_EQ(detail.thread.item_count, 4u);
  std::vector<std::string> ids;
  for (const auto& n : detail.nodes) {
    ids.push_back(n.conversation_id);
    EXPECT_EQ(n.thread_id, t);
    EXPECT_EQ(n.summary.thread_id, t);
    EXPECT_EQ(n.summary.thread_title, "T");
  }
  EXPECT_THAT(ids, ElementsAre(x, y, z, odd));
  EXPECT_EQ(detail.nodes[3].summary.source_id, SourceId::kCodex);  // an unknown slug reads as codex
  // y keeps position 2 because gone still holds position 1; detail shows stored positions, not
  // renumbered ones.
  EXPECT_EQ(detail.nodes[1].position, 2u);
  EXPECT_EQ(positions(t).size(), 5u);  // the deleted member keeps its item
}

TEST_F(ThreadsTest, DetailOfEmptyUnknownAndByConversation) {
  const std::string t = thread("Empty");
  auto empty = db_->get_task_thread_detail(t).value();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes.empty());
  EXPECT_EQ(empty->thread.item_count, 0u);
  // A well-formed but unknown id is an empty result, not an error, so value() succeeds.
  EXPECT_FALSE(db_->get_task_thread_detail("thr_000000000000").value());

  const std::string x = conversation("x"), lone = conversation("lone");
  add(t, x);
  auto by_conversation = db_->get_conversation_thread_detail(x).value();
  ASSERT_TRUE(by_conversation);
  EXPECT_EQ(by_conversation->thread.id, t);
  EXPECT_EQ(by_conversation->nodes.size(), 1u);
  // A conversation in no thread likewise gives an empty result.
  EXPECT_FALSE(db_->get_conversation_thread_detail(lone).value());
}

TEST_F(ThreadsTest, IdsWithQuotesAndPercentAreBoundNotSpliced) {
  const std::string a = thread("A");
  const std::string x = conversation("x");
  add(a, x);
  // Quotes and a percent sign would match thread a if the id were pasted into SQL text or used as
  // a LIKE pattern; every call must treat it as a plain unknown id and leave a untouched.
  const std::string hostile = "thr_' OR '1'='1%";
  EXPECT_TRUE(db_->delete_task_thread(hostile));
  EXPECT_TRUE(db_->remove_conversation_from_thread(hostile, x));
  EXPECT_FALSE(db_->get_task_thread_detail(hostile).value());
  EXPECT_THAT(positions(a), ElementsAre(Pair(x, 0)));

  // Once a thread with that exact id exists, adding x moves it there from a, and the title with
  // quotes and a percent sign comes back unchanged.
  ASSERT_TRUE(insert_thread_in(db_->conn(), hostile, "it's 100% \"done\"", "", kStart));
  add(hostile, x);
  auto found = db_->get_conversation_thread_detail(x).value().value();
  EXPECT_EQ(found.thread.id, hostile);
  EXPECT_EQ(found.thread.title, "it's 100% \"done\"");
  EXPECT_TRUE(positions(a).empty());
}

}  // namespace
}  // namespace quorvel::store
