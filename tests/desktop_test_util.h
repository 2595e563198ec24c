// Helpers shared by the desktop command tests: a platform that has nothing
// installed and does nothing, an application state on a store file,
// conversations stored as a scan stores them, and broken mutexes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state.h"
#include "command.h"
#include "store/ids.h"
#include "store/ingest.h"

namespace quorvel::testing {

class NoPlatform final : public desktop::DesktopPlatform {
 public:
  bool app_installed(const desktop::AppIdentity&) override { return false; }
  bool open_app(const desktop::AppIdentity&) override { return false; }
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }
};

// An AppState on the store at `db_path` (opened read-write, created when
// missing); aborts the test program when the store cannot be opened.
inline std::unique_ptr<desktop::AppState> make_app_state(
    const std::filesystem::path& db_path, desktop::AppPaths paths,
    std::unique_ptr<desktop::DesktopPlatform> platform = std::make_unique<NoPlatform>()) {
  auto db = store::QuorvelDb::open_read_write(db_path);
  if (!db) {
    ADD_FAILURE() << db.error().full();
    std::abort();
  }
  return std::make_unique<desktop::AppState>(std::move(*db), std::move(paths),
                                             std::move(platform));
}

// Stores the conversations as one scanned file, named after the first;
// returns their ids.
inline std::vector<std::string> import_conversations(
    desktop::AppState& state, const std::vector<store::IngestConversation>& all) {
  auto db = state.db();
  EXPECT_TRUE(db);
  store::SourceFileStamp stamp{
      all.front().source_id, "/f/" + all.front().external_id, 1, 1, "c", "m"};
  auto stored = (**db).import_file(stamp, all, {});
  EXPECT_TRUE(stored) << stored.error().full();
  std::vector<std::string> ids;
  for (const auto& c : all)
    ids.push_back(store::stable_conversation_id(c.source_id, c.external_id));
  return ids;
}

// Breaks `mutex` as a command does that fails while holding it.
template <typename T>
void break_mutex(desktop::PoisonMutex<T>& mutex) {
  auto r = desktop::run_command([&]() -> desktop::CommandResult<void> {
    auto held = mutex.lock();
    throw std::runtime_error("fault while holding the mutex");
  });
  ASSERT_FALSE(r);
}

// The same for the store's mutex.
inline void break_store(desktop::AppState& state) {
  auto r = desktop::run_command([&]() -> desktop::CommandResult<void> {
    auto held = state.db();
    throw std::runtime_error("fault while holding the store");
  });
  ASSERT_FALSE(r);
  ASSERT_FALSE(state.db());
}

}  // namespace quorvel::testing
