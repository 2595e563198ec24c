/*
 * Tests how AppState guards its shared resources and how commands report failures to the
 * interface. The fixture builds an AppState over a fresh store in a temporary folder, with a
 * platform that answers no to everything. with_store runs a closure on the store under its mutex,
 * and run_command turns the result or a thrown exception into the error string the page receives.
 * A PoisonMutex becomes broken when an exception unwinds while one of its guards is held, and from
 * then on reports its own error code. The store, refinement_jobs and prepared_routes each break on
 * their own, and a broken one leaves the others working.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "app_state.h"
#include "command.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

// A platform that reports nothing as installed and fails every action.
class NoPlatform final : public DesktopPlatform {
 public:
  bool app_installed(const AppIdentity&) override { return false; }
  bool open_app(const AppIdentity&) override { return false; }
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }
};

class AppStateTest : public ::testing::Test {
 protected:
  // Every test needs the store. The fixture records the reason and aborts, because it cannot go on
  // half-built.
  AppStateTest() : dir_(testing::make_temp_dir()) {
    auto db = store::QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
    if (!db) {
      ADD_FAILURE() << db.error().full();
      std::abort();
    }
    AppPaths paths;
    paths.data_dir = dir_.path();
    paths.mcp_binary = "quorvel-mcp";
    paths.nmh_binary = "quorvel-nmh";
    state_ = std::make_unique<AppState>(std::move(*db), std::move(paths),
                                        std::make_unique<NoPlatform>());
  }

  // Two store commands as the command table runs them.
  CommandResult<store::DesktopSettings> get_settings() {
    return run_command([&] {
      return with_store(*state_, [](store::QuorvelDb& db) { return db.get_settings(); });
    });
  }
  CommandResult<std::vector<store::ConversationSummary>> list_conversations() {
    return run_command([&] {
      return with_store(*state_, [](store::QuorvelDb& db) { return db.list_conversations({}); });
    });
  }
  // A command that fails unexpectedly while it holds the store.
  CommandResult<void> failing_store_command() {
    return run_command([&] {
      // Throws while with_store holds the store's guard, which breaks the store mutex.
      return with_store(
          *state_, [](store::QuorvelDb&) -> Status { throw std::runtime_error("disk on fire"); });
    });
  }
  // A command that never takes the store.
  CommandResult<uint64_t> bump_refinement() {
    // Increments the generation under the refinement_jobs lock. A lock error becomes a command
    // error instead of throwing.
    return run_command([&]() -> CommandResult<uint64_t> {
      auto jobs = state_->refinement_jobs.lock();
      if (!jobs) return std::unexpected(command_error(jobs.error()));
      return ++(*jobs)->generation;
    });
  }

  base::TempDir dir_;
  std::unique_ptr<AppState> state_;
};

TEST_F(AppStateTest, StoreFailureBreaksEveryStoreCommandButNoOther) {
  ASSERT_TRUE(get_settings());
  ASSERT_TRUE(list_conversations());

  // The exception's what() text is reported after the prefix "internal_error: ".
  EXPECT_EQ(failing_store_command(), std::unexpected(std::string("internal_error: disk on fire")));

  // From now on every store command fails with db_lock_poisoned, while the other mutexes still
  // work.
  EXPECT_EQ(get_settings(), std::unexpected(std::string("db_lock_poisoned")));
  EXPECT_EQ(list_conversations(), std::unexpected(std::string("db_lock_poisoned")));
  EXPECT_EQ(get_settings(), std::unexpected(std::string("db_lock_poisoned"))) << "stays broken";
  EXPECT_EQ(bump_refinement(), 1u);
  EXPECT_TRUE(state_->prepared_routes.lock());
}

TEST_F(AppStateTest, StoreErrorsReachTheInterfaceAsTheirOutermostMessage) {
  auto r = run_command([&] {
    return with_store(*state_, [](store::QuorvelDb&) -> Result<int> {
      // Only the outermost code reaches the page. The inner "no row" is dropped.
      return fail(Error::wrap("conversation_not_found", Error("no row")));
    });
  });
  EXPECT_EQ(r, std::unexpected(std::string("conversation_not_found")));
  EXPECT_TRUE(get_settings()) << "an error value does not break the mutex";
}

TEST_F(AppStateTest, EachMutexReportsItsOwnBrokenError) {
  // Throws while the guard is alive, so the guard is destroyed during unwinding and breaks the
  // mutex. The catch lets the test continue.
  auto break_it = [](auto& mutex) {
    try {
      auto guard = mutex.lock();
      throw std::logic_error("fault");
    } catch (const std::logic_error&) {
    }
  };
  break_it(state_->refinement_jobs);
  break_it(state_->prepared_routes);
  auto jobs = state_->refinement_jobs.lock();
  auto routes = state_->prepared_routes.lock();
  ASSERT_FALSE(jobs);
  ASSERT_FALSE(routes);
  // Each mutex has its own broken code: refinement_jobs gives lock_poisoned, and prepared_routes
  // gives handoff_lock_poisoned.
  EXPECT_EQ(jobs.error().message(), "lock_poisoned");
  EXPECT_EQ(routes.error().message(), "handoff_lock_poisoned");
  EXPECT_EQ(bump_refinement(), std::unexpected(std::string("lock_poisoned")));
  EXPECT_TRUE(get_settings()) << "the store is unaffected";
}

TEST(PoisonMutexTest, OnlyAFailureWhileHeldBreaksIt) {
  PoisonMutex<int> mutex(0, "broken");
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    // Moving the guard passes its ownership along. The write through the moved guard persists,
    // which the check for 5 confirms, and neither guard's release breaks the mutex.
    auto moved = std::move(*guard);
    *moved = 5;
  }
  try {
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
    auto guard = mutex.lock();  // taken and released inside a handler, not while unwinding
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(mutex.broken());
  auto value = mutex.lock();
  ASSERT_TRUE(value);
  EXPECT_EQ(**value, 5);
}

TEST(CommandTest, ErrorFormsAndClock) {
  // error_with_detail adds a colon and then the detail as given, keeping its own leading space.
  // error_with_cause adds a colon and a space before the cause.
  EXPECT_EQ(error_with_detail("unknown_source", " Codex"), "unknown_source: Codex");
  EXPECT_EQ(error_with_cause("scan_task_failed", "worker aborted"),
            "scan_task_failed: worker aborted");

  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // Times before the epoch, even by one nanosecond, come out as 0. After the epoch, 1234999
  // microseconds truncates down to 1234 milliseconds.
  EXPECT_EQ(epoch_ms_at(epoch - seconds(1)), 0);
  EXPECT_EQ(epoch_ms_at(epoch - nanoseconds(1)), 0);
  EXPECT_EQ(epoch_ms_at(epoch + microseconds(1234999)), 1234);
  // The real clock must return a value above this fixed bound.
  EXPECT_GT(current_epoch_ms(), int64_t{1700000000000});
}

}  // namespace
}  // namespace quorvel::desktop
