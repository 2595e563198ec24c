#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "conversation_commands.h"
#include "desktop_test_util.h"
#include "file_test_util.h"
#include "refinement_commands.h"
#include "store_test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// A command's outcome as one text: its error, or "ok".
template <typename T>
std::string outcome(const CommandResult<T>& r) {
  return r ? "ok" : r.error();
}

// The stand-in tool counts its runs, marks run N as started with the file
// `started_N`, then follows the file `mode`: "slow" sleeps past any limit,
// "fail" exits with status 3; otherwise it prints a card whose goal is
// "run N".
constexpr std::string_view kStubBody = R"(cat > /dev/null
n=$(( $(cat "$D/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$D/count"
: > "$D/started_$n"
mode=$(cat "$D/mode" 2>/dev/null)
if [ "$mode" = slow ]; then sleep 30; fi
if [ "$mode" = fail ]; then exit 3; fi
printf '{"goal":"run %s","decisions":["d"]}' "$n"
)";

class RefinementTest : public ::testing::Test {
 protected:
  RefinementTest() {
    testing::write_file(tool_path(),
                        "#!/bin/sh\nD='" + stubs_.path().string() + "'\n" + std::string(kStubBody),
                        0755);
    reset_state();
  }

  // A fresh application state on the same store file.
  void reset_state() {
    state_.reset();
    AppPaths paths;
    paths.data_dir = data_.path();
    state_ = testing::make_app_state(db_path(), std::move(paths));
  }

  fs::path db_path() const { return data_.path() / "quorvel.db"; }
  fs::path tool_path() const { return stubs_.path() / "claude-stub"; }

  // Stores (or, with more messages, changes) a conversation as a scan
  // would; returns its id.
  std::string stored(const std::string& external_id, int messages = 1) {
    std::vector<store::IngestMessage> ms;
    for (int i = 0; i < messages; ++i)
      ms.push_back(testing::msg("user", "step " + std::to_string(i)));
    auto c = testing::conversation(store::SourceId::kCodex, external_id, "Port the server", ms);
    store::SourceFileStamp stamp{store::SourceId::kCodex, "/f/" + external_id, messages, 1,
                                 "c" + std::to_string(messages), "m"};
    auto db = state_->db();
    EXPECT_TRUE(db);
    auto s = (**db).import_file(stamp, {c}, {});
    EXPECT_TRUE(s) << s.error().full();
    return store::stable_conversation_id(store::SourceId::kCodex, external_id);
  }

  // Stores a card with the goal "old" made from the conversation as it is.
  void save_old_card(const std::string& id) {
    auto db = state_->db();
    ASSERT_TRUE(db);
    auto snapshot = (**db).refinement_snapshot(id);
    ASSERT_TRUE(snapshot) << snapshot.error().full();
    store::MemoryCard card;
    card.conversation_id = id;
    card.cli_provider = "manual";
    card.source_content_hash = snapshot->content_hash;
    card.goal = "old";
    card.created_at = card.updated_at = 5;
    ASSERT_TRUE((**db).save_memory_card(card));
  }

  // The stored card's goal and creation time, read on a connection of its
  // own so that a broken store mutex does not hide it.
  std::string stored_card(const std::string& id) {
    auto db = store::QuorvelDb::open_read_write(db_path());
    EXPECT_TRUE(db);
    if (!db) return "";
    return testing::dump_rows(
        db->conn(), "SELECT goal, created_at FROM memory_cards WHERE conversation_id='" + id + "'");
  }

  RefinementJobs jobs() {
    auto held = state_->refinement_jobs.lock();
    EXPECT_TRUE(held);
    return held ? **held : RefinementJobs{};
  }

  void set_mode(std::string_view mode) { testing::write_file(stubs_.path() / "mode", mode); }
  int tool_runs() {
    std::string n = testing::read_file(stubs_.path() / "count");
    return n.empty() ? 0 : std::stoi(n);
  }
  bool wait_for_start(int run) {
    for (int i = 0; i < 1000; ++i) {
      if (fs::exists(stubs_.path() / ("started_" + std::to_string(run)))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  template <typename T>
  static void break_mutex(PoisonMutex<T>& mutex) {
    testing::break_mutex(mutex);
  }
  void break_store() { testing::break_store(*state_); }

  base::TempDir data_ = testing::make_temp_dir();
  base::TempDir stubs_ = testing::make_temp_dir();
  base::TempDir tmp_ = testing::make_temp_dir();
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  ScopedEnv home_{"HOME", tmp_.path().c_str()};
  ScopedEnv claude_{"QUORVEL_CLAUDE_BIN", tool_path().c_str()};
  ScopedEnv codex_{"QUORVEL_CODEX_BIN", (stubs_.path() / "no-codex").c_str()};
  std::unique_ptr<AppState> state_;
};

TEST(RefinementJobsTest, OnlyTheNewestUncancelledRunFinishes) {
  RefinementJobs jobs;
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(jobs.register_run(first), 1u);
  EXPECT_EQ(jobs.register_run(second), 2u);
  EXPECT_TRUE(first->load()) << "the earlier run is cancelled";
  EXPECT_FALSE(second->load());

  auto superseded = jobs.finish(1);
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().message(), "cli_cancelled");
  EXPECT_EQ(jobs.active, second) << "the newer run's flag stays";

  EXPECT_TRUE(jobs.finish(2));
  EXPECT_EQ(jobs.active, nullptr);
  EXPECT_FALSE(jobs.finish(2)) << "no flag left";

  auto third = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(jobs.register_run(third), 3u);
  third->store(true);
  auto cancelled = jobs.finish(3);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "cli_cancelled");
  EXPECT_EQ(jobs.active, nullptr);
}

TEST_F(RefinementTest, SavesTheCardAndClearsTheRun) {
  const std::string id = stored("a");
  save_old_card(id);
  auto card = refine_conversation(*state_, id, "claude");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->conversation_id, id);
  EXPECT_EQ(card->goal, "run 1");
  EXPECT_EQ(card->cli_provider, "claude");
  EXPECT_NE(card->created_at, 5);           // the reply carries the new card's times
  EXPECT_EQ(stored_card(id), "run 1|5\n");  // the store keeps the first creation time
  {
    auto db = state_->db();
    auto read = (**db).get_memory_card(id);
    ASSERT_TRUE(read && *read);
    EXPECT_FALSE((*read)->is_stale);
    EXPECT_EQ((*read)->source_content_hash, card->source_content_hash);
  }
  EXPECT_EQ(jobs().generation, 1u);
  EXPECT_EQ(jobs().active, nullptr);
  EXPECT_TRUE(cancel_refinement(*state_));
  EXPECT_EQ(jobs().active, nullptr);
}

TEST_F(RefinementTest, AbsentConversationRegistersNothing) {
  const std::string gone = stored("gone");
  {
    auto db = state_->db();
    ASSERT_TRUE((**db).soft_delete_conversation(gone));
  }
  for (const std::string& id : {std::string("conv_missing"), gone}) {
    EXPECT_EQ(outcome(refine_conversation(*state_, id, "claude")), "conversation_not_found");
  }
  EXPECT_EQ(jobs().generation, 0u);
  EXPECT_EQ(tool_runs(), 0);
  EXPECT_TRUE(cancel_refinement(*state_)) << "nothing registered";
}

// Every way a run ends without saving: the command's error, the earlier
// card untouched, and the jobs left as the run's end implies.
TEST_F(RefinementTest, RunsThatSaveNothingKeepTheEarlierCard) {
  // Hooks receive the conversation's external id and its id.
  using Hook = std::function<void(const std::string&, const std::string&)>;
  Hook no_hook = [](const std::string&, const std::string&) {};
  struct Case {
    const char* name;
    const char* provider;
    const char* mode;
    uint64_t timeout_secs;
    Hook after_tool_run;
    const char* error;
    uint64_t generations;
    bool leaves_a_flag;
  };
  const Case cases[] = {
      {"superseded before the completion", "claude", "", 60,
       [&](const std::string&, const std::string&) {
         auto held = state_->refinement_jobs.lock();
         (*held)->register_run(std::make_shared<std::atomic<bool>>(false));
       },
       "cli_cancelled", 2, true},
      {"cancelled (twice) before the completion", "claude", "", 60,
       [&](const std::string&, const std::string&) {
         EXPECT_TRUE(cancel_refinement(*state_));
         EXPECT_TRUE(cancel_refinement(*state_));
       },
       "cli_cancelled", 1, false},
      {"cancelled after the tool failed", "claude", "fail", 60,
       [&](const std::string&, const std::string&) { EXPECT_TRUE(cancel_refinement(*state_)); },
       "cli_cancelled", 1, false},
      {"conversation changed during the run", "claude", "", 60,
       [&](const std::string& external_id, const std::string&) { stored(external_id, 2); },
       "conversation_changed", 1, false},
      {"conversation deleted during the run", "claude", "", 60,
       [&](const std::string&, const std::string& id) {
         auto db = state_->db();
         ASSERT_TRUE((**db).soft_delete_conversation(id));
       },
       "conversation_changed", 1, false},
      {"tool fails", "claude", "fail", 60, no_hook, "cli_failed", 1, false},
      {"tool outlives its time limit", "claude", "slow", 1, no_hook, "cli_timeout", 1, false},
      {"unsupported tool", "gemini", "", 60, no_hook, "unsupported_cli_provider", 1, false},
  };
  char name = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string external_id(1, name++);
    const std::string id = stored(external_id);
    save_old_card(id);
    set_mode(c.mode);
    const uint64_t before = jobs().generation;
    RefineOptions options{.timeout_secs = c.timeout_secs,
                          .after_tool_run = [&] { c.after_tool_run(external_id, id); },
                          .before_save = nullptr};
    EXPECT_EQ(outcome(refine_conversation(*state_, id, c.provider, options)), c.error);
    EXPECT_EQ(stored_card(id), "old|5\n");
    EXPECT_EQ(jobs().generation, before + c.generations);
    RefinementJobs after = jobs();
    EXPECT_EQ(after.active != nullptr, c.leaves_a_flag);
    if (after.active) {
      EXPECT_FALSE(after.active->load()) << "the newer run's flag";
    }
  }
}

TEST_F(RefinementTest, CancelDuringTheCompletionWaitsAndFindsNothing) {
  const std::string id = stored("a");
  save_old_card(id);
  std::atomic<bool> cancel_returned{false};
  CommandResult<void> cancelled = std::unexpected(std::string("not run"));
  std::thread canceller;
  RefineOptions options;
  options.before_save = [&] {
    canceller = std::thread([&] {
      cancelled = cancel_refinement(*state_);
      cancel_returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(cancel_returned) << "cancel must wait for the completion";
  };
  auto card = refine_conversation(*state_, id, "claude", options);
  canceller.join();
  ASSERT_TRUE(card) << card.error();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(stored_card(id), "run 1|5\n");
  EXPECT_EQ(jobs().active, nullptr);
}

// Another program holds the write lock when the card is to be saved: the
// save waits for it without holding the store, so that the window's
// commands go on meanwhile, and stores the card once the lock is released.
TEST_F(RefinementTest, ASaveWaitingForTheWriteLockLeavesTheStoreFree) {
  const std::string id = stored("a");
  save_old_card(id);
  auto holder = store::QuorvelDb::open_read_write(db_path());
  ASSERT_TRUE(holder) << holder.error().full();
  std::atomic<bool> released{false};
  std::optional<std::string> read_while_held;
  std::thread releaser, reader;
  RefineOptions options;
  options.after_tool_run = [&] {
    ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE"));
    // Released in any case, so that a save that kept the store cannot hang
    // the test; the read must have answered before.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      released = true;
      EXPECT_TRUE(holder->conn().exec("COMMIT"));
    });
    reader = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the save is waiting now
      auto card = get_memory_card(*state_, id);
      if (card && *card && !released) read_while_held = (*card)->goal;
    });
  };
  auto card = refine_conversation(*state_, id, "claude", options);
  releaser.join();
  reader.join();
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(read_while_held, "old");
  EXPECT_EQ(stored_card(id), "run 1|5\n");
}

TEST_F(RefinementTest, NewRefinementCancelsTheRunningOne) {
  const std::string id = stored("a");
  save_old_card(id);
  set_mode("slow");
  CommandResult<store::MemoryCard> first = std::unexpected(std::string("not run"));
  std::thread running([&] { first = refine_conversation(*state_, id, "claude"); });
  ASSERT_TRUE(wait_for_start(1));
  set_mode("");
  auto second = refine_conversation(*state_, id, "claude");
  running.join();
  EXPECT_EQ(outcome(first), "cli_cancelled");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->goal, "run 2");
  EXPECT_EQ(stored_card(id), "run 2|5\n");
  EXPECT_EQ(jobs().generation, 2u);
  EXPECT_EQ(jobs().active, nullptr);
}

TEST_F(RefinementTest, BrokenMutexes) {
  const std::string id = stored("a");
  save_old_card(id);

  // Store broken before the start: nothing registered, providers still listed.
  break_store();
  EXPECT_EQ(outcome(refine_conversation(*state_, id, "claude")), "db_lock_poisoned");
  EXPECT_EQ(jobs().generation, 0u);
  auto providers = list_cli_providers();
  ASSERT_TRUE(providers);
  ASSERT_EQ(providers->size(), 2u);
  EXPECT_EQ((*providers)[0].id, "claude");
  EXPECT_TRUE((*providers)[0].installed);
  EXPECT_EQ((*providers)[0].binary_path, tool_path().string());
  EXPECT_EQ((*providers)[1].id, "codex");
  EXPECT_FALSE((*providers)[1].installed);
  EXPECT_TRUE(cancel_refinement(*state_));

  // Store broken once the run is current: the card is not saved.
  reset_state();
  RefineOptions break_store_first;
  break_store_first.before_save = [&] { break_store(); };
  EXPECT_EQ(outcome(refine_conversation(*state_, id, "claude", break_store_first)),
            "db_lock_poisoned");

  // Jobs broken while the tool runs: the outcome is discarded, and the jobs
  // stay broken for every later command.
  reset_state();
  RefineOptions break_jobs;
  break_jobs.after_tool_run = [&] { break_mutex(state_->refinement_jobs); };
  EXPECT_EQ(outcome(refine_conversation(*state_, id, "claude", break_jobs)), "lock_poisoned");
  const int runs = tool_runs();
  EXPECT_EQ(outcome(refine_conversation(*state_, id, "claude")), "lock_poisoned");
  EXPECT_EQ(tool_runs(), runs) << "nothing runs once the jobs are broken";
  EXPECT_EQ(outcome(cancel_refinement(*state_)), "lock_poisoned");

  EXPECT_EQ(stored_card(id), "old|5\n");
}

}  // namespace
}  // namespace quorvel::desktop
