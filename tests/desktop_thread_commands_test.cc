/*
 * Tests the thread commands against a real store file in a fresh temporary folder. The fixture
 * opens an AppState over that file with a platform that does nothing, stores conversations as a
 * scan would, makes threads through the command, and dumps the thread and item tables as text, so
 * a failing command can be shown to leave every row as it was. The cases cover creating, listing
 * and reading threads, adding, moving and removing conversations, merging and deleting,
 * foreign-key failures and a poisoned store mutex.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop_test_util.h"
#include "store_test_util.h"
#include "thread_commands.h"

namespace quorvel::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ThreadCommandsTest : public ::testing::Test {
 protected:
  ThreadCommandsTest() {
    AppPaths paths;
    paths.data_dir = dir_.path();
    // dir_ is declared before state_, so it is set up before this body runs, and the store inside
    // it is closed before dir_ is destroyed.
    state_ = testing::make_app_state(dir_.path() / "quorvel.db", std::move(paths));
  }

  // Stores a conversation of `source` as a scan would; returns its id.
  std::string stored(const std::string& external_id,
                     store::SourceId source = store::SourceId::kCodex) {
    auto c = testing::conversation(source, external_id, "About " + external_id,
                                   {testing::msg("user", "hello " + external_id)});
    // import_conversations gives ids in input order, so the only one is this conversation's id.
    return testing::import_conversations(*state_, {c}).front();
  }

  std::string new_thread(const std::string& title) {
    auto t = create_task_thread(*state_, title, std::nullopt);
    EXPECT_TRUE(t) << t.error();
    // An empty id on failure lets the test go on after the reported expectation.
    return t ? t->id : "";
  }

  // Threads T and U holding the conversations x and y.
  struct TwoThreads {
    std::string t, u, x, y;
  };
  TwoThreads two_threads() {
    // Braced initialisation runs left to right: threads T and U are made before x and y are
    // stored.
    TwoThreads s{new_thread("T"), new_thread("U"), stored("x"), stored("y")};
    EXPECT_TRUE(add_conversation_to_thread(*state_, s.t, s.x));
    EXPECT_TRUE(add_conversation_to_thread(*state_, s.u, s.y));
    return s;
  }

  // The store guard lives only for this call, so the commands can take the store again afterwards.
  std::string rows(const std::string& sql) {
    auto db = state_->db();
    EXPECT_TRUE(db);
    return testing::dump_rows((**db).conn(), sql);
  }
  std::string items() {
    // Ordering by thread and position makes two dumps of the same rows equal text.
    return rows("SELECT * FROM task_thread_items ORDER BY thread_id, position");
  }
  // Every thread and item row, to show that a failed command changed nothing.
  std::string all_rows() { return rows("SELECT * FROM task_threads ORDER BY id") + items(); }

  void break_store() { testing::break_store(*state_); }

  base::TempDir dir_ = testing::make_temp_dir();
  std::unique_ptr<AppState> state_;
};

TEST_F(ThreadCommandsTest, CreateListAndRead) {
  auto plan = create_task_thread(*state_, "Plan", std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->title, "Plan");
  EXPECT_EQ(plan->item_count, 0u);
  EXPECT_TRUE(plan->source_ids.empty());

  const std::string a = stored("a", store::SourceId::kCursor);
  const std::string loose = stored("loose");
  auto with_first = create_task_thread(*state_, "With a", a);
  ASSERT_TRUE(with_first) << with_first.error();
  EXPECT_EQ(with_first->item_count, 1u);
  EXPECT_THAT(with_first->source_ids, ElementsAre(store::SourceId::kCursor));
  // An id of blanks alone counts as no first conversation, while blanks around a real id make the
  // command fail (see the next test).
  auto blank_first = create_task_thread(*state_, "Blank", "   ");
  ASSERT_TRUE(blank_first) << blank_first.error();
  EXPECT_EQ(blank_first->item_count, 0u);

  auto list = list_task_threads(*state_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 3u);

  auto detail = get_task_thread_detail(*state_, with_first->id);
  ASSERT_TRUE(detail && *detail);
  ASSERT_EQ((*detail)->nodes.size(), 1u);
  EXPECT_EQ((*detail)->nodes[0].conversation_id, a);
  auto of_a = get_conversation_thread_detail(*state_, a);
  ASSERT_TRUE(of_a && *of_a);
  EXPECT_EQ((*of_a)->thread.id, with_first->id);

  // A missing thread, or a conversation in no thread, is a successful empty answer, not an error.
  EXPECT_EQ(get_task_thread_detail(*state_, "thr_missing"), std::nullopt);
  EXPECT_EQ(get_conversation_thread_detail(*state_, loose), std::nullopt);
  EXPECT_EQ(get_conversation_thread_detail(*state_, "conv_missing"), std::nullopt);
}

TEST_F(ThreadCommandsTest, FirstConversationNotFoundLeavesNoThread) {
  const std::string gone = stored("gone"), live = stored("live");
  {
    auto db = state_->db();
    // The braces drop the store guard before the commands below take it again.
    ASSERT_TRUE((**db).soft_delete_conversation(gone));
  }
  // The id is looked up as given: blanks around a live id name nothing.
  for (const std::string& id : {std::string("conv_missing"), gone, " " + live}) {
    // Each failure comes before any thread is written: the list stays empty afterwards, so
    // creating with a first conversation is all or nothing.
    auto r = create_task_thread(*state_, "Plan", id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "conversation_not_found") << id;
  }
  EXPECT_EQ(list_task_threads(*state_).value().size(), 0u);
}

TEST_F(ThreadCommandsTest, AddingIsManualAndKeepsAnEarlierParentAndHandoff) {
  const std::string t = new_thread("T"), other = new_thread("Other");
  const std::string parent = stored("parent"), x = stored("x"), y = stored("y");
  {
    auto db = state_->db();
    // Adding on the store directly sets a parent, an auto-push origin and a handoff, none of which
    // the command can set.
    ASSERT_TRUE((**db).add_conversation_to_thread(t, x, parent, store::LinkOrigin::kAutoPush,
                                                  "hf_0123456789"));
  }
  // Adding x again through the command turns its origin to manual but keeps the parent and
  // handoff, as checked below.
  ASSERT_TRUE(add_conversation_to_thread(*state_, t, x));
  ASSERT_TRUE(add_conversation_to_thread(*state_, other, y));
  ASSERT_TRUE(add_conversation_to_thread(*state_, t, y));  // moves y out of `other`

  // Items keep the order they were added in: x first, then y.
  auto nodes = get_task_thread_detail(*state_, t).value().value().nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].conversation_id, x);
  EXPECT_EQ(nodes[0].link_origin, "manual");
  EXPECT_EQ(nodes[0].parent_conversation_id, parent);
  EXPECT_EQ(nodes[0].handoff_id, "hf_0123456789");
  EXPECT_EQ(nodes[1].conversation_id, y);
  EXPECT_EQ(nodes[1].link_origin, "manual");
  EXPECT_EQ(nodes[1].parent_conversation_id, std::nullopt);
  EXPECT_EQ(nodes[1].handoff_id, std::nullopt);
  EXPECT_TRUE(get_task_thread_detail(*state_, other).value().value().nodes.empty());

  ASSERT_TRUE(remove_conversation_from_thread(*state_, t, x));
  EXPECT_EQ(get_conversation_thread_detail(*state_, x), std::nullopt);
}

TEST_F(ThreadCommandsTest, MissingThreadOrConversationFailsOnTheForeignKeyAndChangesNothing) {
  const auto [t, u, x, y] = two_threads();
  const std::string before = all_rows();

  struct Case {
    const char* name;
    std::function<CommandResult<void>()> command;
  };
  // Only the target of a merge has to exist; merging a missing thread into t merges nothing and
  // succeeds (next test).
  const Case cases[] = {
      {"add a member into a missing thread",
       [&] { return add_conversation_to_thread(*state_, "thr_missing", x); }},
      {"add a missing conversation",
       [&] { return add_conversation_to_thread(*state_, t, "conv_missing"); }},
      {"merge into a missing thread",
       [&] { return merge_task_threads(*state_, u, "thr_missing"); }},
  };
  for (const Case& c : cases) {
    auto r = c.command();
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), HasSubstr("FOREIGN KEY")) << c.name;
    // The whole dump equals the one taken before, so no row was written in part.
    EXPECT_EQ(all_rows(), before) << c.name;
  }
}

TEST_F(ThreadCommandsTest, MergeAndIdsThatNameNothing) {
  const auto [t, u, x, y] = two_threads();
  const std::string before = all_rows();
  // A thread merged into itself succeeds and changes no row.
  EXPECT_TRUE(merge_task_threads(*state_, t, t));
  EXPECT_EQ(all_rows(), before);

  // These may touch a thread but move no item.
  const std::string items_before = items();
  EXPECT_TRUE(remove_conversation_from_thread(*state_, "thr_missing", x));
  EXPECT_TRUE(remove_conversation_from_thread(*state_, t, "conv_missing"));
  EXPECT_TRUE(delete_task_thread(*state_, "thr_missing"));
  EXPECT_TRUE(merge_task_threads(*state_, "thr_missing", t));
  EXPECT_EQ(items(), items_before);
  EXPECT_EQ(list_task_threads(*state_).value().size(), 2u);

  // The first thread is merged into the second: u disappears and its y follows x in t.
  ASSERT_TRUE(merge_task_threads(*state_, u, t));
  EXPECT_EQ(get_task_thread_detail(*state_, u), std::nullopt);
  auto nodes = get_task_thread_detail(*state_, t).value().value().nodes;
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].conversation_id, y);

  ASSERT_TRUE(delete_task_thread(*state_, t));
  EXPECT_EQ(list_task_threads(*state_).value().size(), 0u);
}

TEST_F(ThreadCommandsTest, BrokenStoreMutexFailsEveryCommand) {
  break_store();
  const std::string poisoned = "db_lock_poisoned";
  // The poisoned mutex is reported before any id is looked at, so the ids here need not exist.
  EXPECT_EQ(list_task_threads(*state_).error(), poisoned);
  EXPECT_EQ(get_task_thread_detail(*state_, "thr_a").error(), poisoned);
  EXPECT_EQ(get_conversation_thread_detail(*state_, "conv_a").error(), poisoned);
  EXPECT_EQ(create_task_thread(*state_, "Plan", std::nullopt).error(), poisoned);
  EXPECT_EQ(add_conversation_to_thread(*state_, "thr_a", "conv_a").error(), poisoned);
  EXPECT_EQ(remove_conversation_from_thread(*state_, "thr_a", "conv_a").error(), poisoned);
  EXPECT_EQ(merge_task_threads(*state_, "thr_a", "thr_b").error(), poisoned);
  EXPECT_EQ(delete_task_thread(*state_, "thr_a").error(), poisoned);
}

}  // namespace
}  // namespace quorvel::desktop
