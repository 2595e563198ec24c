// The scan and source commands: switching sources, scans on their own
// connection, concurrent scans, and failures of the scan and its worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "conversation_commands.h"
#include "desktop_test_util.h"
#include "file_test_util.h"
#include "scan_commands.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Answers "installed" for the applications named and records every ask.
// It can hold every scan at its first ask (Codex) until released, and can
// fail unexpectedly. Scans on several threads share it.
class FakePlatform final : public DesktopPlatform {
 public:
  // The list of installed names is only read after construction, and always under mu_ from
  // app_installed.
  explicit FakePlatform(std::vector<std::string> installed) : installed_(std::move(installed)) {}

  // Keys on the first executable name and records it before it can throw or hold, so asked() lists
  // failed and held probes as well as answered ones.
  bool app_installed(const AppIdentity& app) override {
    const std::string name(app.executables.front());
    std::unique_lock lock(mu_);
    asked_.push_back(name);
    if (throw_) throw std::runtime_error("probe exploded");
    // Codex is the first application a scan probes, so a hold stops every scan at its first ask.
    // held_ is raised and announced to wait_held, and the wait gives up mu_ so other scans can
    // reach their own hold before release clears holding_.
    if (holding_ && name == "codex") {
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_; });
    }
    // The answer is computed only after any hold ends, so a held scan still gets the real
    // installed state.
    return std::ranges::find(installed_, name) != installed_.end();
  }
  // The other platform actions do nothing and report failure.
  bool open_app(const AppIdentity&) override { return false; }
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }

  // Returns a copy taken under the lock, so it can be read while scans on other threads are still
  // probing.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Lets a test check only the asks made after this point.
  void clear_asked() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }
  // Every probe from now on records its ask and then throws.
  void fail_unexpectedly() {
    std::lock_guard lock(mu_);
    throw_ = true;
  }
  // Affects only probes that start after this call; a probe already past the hold check is not
  // stopped.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Waits (a minute at most: a guard against a hang) until `n` scans are held.
  bool wait_held(int n) {
    std::unique_lock lock(mu_);
    // The predicate is checked under mu_, so a scan held before the wait began still counts. The
    // result is false if fewer than n are held when the minute runs out.
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return held_ >= n; });
  }
  // Wakes every held probe at once. held_ is not reset, so counts from earlier holds stay in
  // place.
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> installed_, asked_;
  bool throw_ = false;
  bool holding_ = false;
  // Counts the probes that entered a hold; it never goes down.
  int held_ = 0;
};

// The local applications in the order a scan probes them, codex first. Comparing asked() against
// this list checks that each is probed exactly once and in this order.
const std::vector<std::string> kLocalApps = {"codex",     "claude-desktop", "antigravity", "cursor",
                                             "workbuddy", "dsh",            "grok-bot",    "doubao"};

class ScanCommandsTest : public ::testing::Test {
 protected:
  // By default nothing is installed, so every local probe answers no.
  ScanCommandsTest() { make_state({}); }

  // The old state is destroyed first, so its connection to the same file closes before the new one
  // opens. platform_ is re-pointed at the new platform, which state_ now owns.
  void make_state(std::vector<std::string> installed) {
    state_.reset();
    AppPaths paths;
    paths.data_dir = tmp_.path();
    // Every source root lies under the temporary home, so scans see only the sessions these tests
    // write.
    const fs::path home = tmp_.path() / "home";
    paths.source_paths = {.codex = home / ".codex", .claude_code = home / ".claude",
                          .cursor = home / ".cursor", .antigravity = home / ".gemini",
                          .workbuddy = home / ".workbuddy", .deepseek_harness = home / ".dsh"};
    paths.client_config_paths = {.codex_config = home / ".codex/config.toml",
                                 .claude_json = home / ".claude.json",
                                 .claude_settings = home / ".claude/settings.json",
                                 .antigravity_config = home / ".gemini/config/mcp_config.json",
                                 .cursor_mcp = home / ".cursor/mcp.json",
                                 .cursor_permissions = home / ".cursor/permissions.json",
                                 .backup_dir = tmp_.path() / "mcp-backups",
                                 .store_db = std::nullopt,
                                 .store_file = db_path()};
    auto platform = std::make_unique<FakePlatform>(std::move(installed));
    platform_ = platform.get();
    // The fixture keeps a raw pointer, so platform_ is valid only as long as state_ holds this
    // platform.
    state_ = testing::make_app_state(db_path(), std::move(paths), std::move(platform));
  }

  fs::path db_path() const { return tmp_.path() / "quorvel.db"; }
  fs::path codex_root() const { return tmp_.path() / "home/.codex"; }

  // Writes a two-line JSONL file: a session_meta record carrying the id, then one user message.
  // The id is also the file name, so rewriting the same id replaces the session.
  void write_codex_session(const std::string& id, const std::string& text) {
    write_file(codex_root() / "sessions" / (id + ".jsonl"),
               R"({"type":"session_meta","payload":{"id":")" + id + R"("}})" "\n"
               R"({"type":"response_item","payload":{"type":"message","role":"user","content":")" +
                   text + R"("}})" "\n");
  }

  // The sources as stored, read on a connection of its own so that it works
  // whatever state the shared one is in.
  std::vector<store::AppSourceInfo> stored_sources() {
    // EXPECT rather than ASSERT, because an ASSERT cannot return a value. On failure the list
    // comes back empty.
    auto db = store::QuorvelDb::open_read_write(db_path());
    EXPECT_TRUE(db) << db.error().full();
    if (!db) return {};
    auto list = db->list_sources_filtered();
    EXPECT_TRUE(list) << list.error().full();
    return list.value_or(std::vector<store::AppSourceInfo>{});
  }
  // An ordered dump of every row, so string equality compares every field and the row order.
  std::string stored_sources_json() {
    ordered_json all = ordered_json::array();
    for (const auto& s : stored_sources()) all.push_back(s.to_json());
    return base::json::dump_ordered(all);
  }

  // An ASSERT failure here returns only from this helper. f runs on the shared connection that the
  // commands under test also use.
  void with_db(const std::function<void(store::QuorvelDb&)>& f) {
    auto db = state_->db();
    ASSERT_TRUE(db);
    f(**db);
  }

  base::TempDir tmp_ = testing::make_temp_dir();
  std::unique_ptr<AppState> state_;
  FakePlatform* platform_ = nullptr;
};

TEST_F(ScanCommandsTest, SwitchingWithoutAScan) {
  // A session on disk shows whether anything scanned it.
  write_codex_session("c1", "hello");
  with_db([](store::QuorvelDb& db) {
    ASSERT_TRUE(db.set_source_enabled(store::SourceId::kCodex, true));
  });

  // "Codex" and "" show that slugs match exactly. grok_bot may be switched off but not on. chatgpt
  // can be switched on without a scan, and codex can be switched off.
  struct Case {
    const char* source;
    bool enabled;
    std::optional<std::string> error;  // none: succeeds with the flag as asked
  } cases[] = {
      {"Codex", true, "unknown_source:Codex"},
      {"", true, "unknown_source:"},
      {"grok_bot", true, "source_push_only"},
      {"grok_bot", false, std::nullopt},
      {"chatgpt", true, std::nullopt},
      {"codex", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.source) + (c.enabled ? " on" : " off"));
    // A snapshot before the toggle, so the refused cases can show that nothing changed.
    const std::string before = stored_sources_json();
    auto result = toggle_source(*state_, c.source, c.enabled);
    // No case probes an application: neither a cloud source switched on nor any source switched
    // off starts a scan.
    EXPECT_TRUE(platform_->asked().empty()) << "no scan started";
    if (c.error) {
      EXPECT_EQ(result, std::unexpected(*c.error));
      EXPECT_EQ(stored_sources_json(), before) << "nothing changed";
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    // The result always lists every source, indexed by position, whichever source was toggled.
    ASSERT_EQ(result->sources.size(), store::SourceId::kCount);
    auto source = store::SourceId::from_str(c.source);
    EXPECT_EQ(result->sources[source->position()].enabled, c.enabled);
    EXPECT_EQ(result->to_json()["sources"][source->position()]["enabled"], c.enabled);
    // The returned rows, serialized, must equal what a second connection reads from the store.
    EXPECT_EQ(base::json::dump_ordered(result->to_json()["sources"]), stored_sources_json());
  }
  // Codex was enabled and a session exists, yet nothing was scanned, so the count stays 0.
  EXPECT_EQ(stored_sources()[store::SourceId::kCodex].conversation_count, 0u);
}

TEST_F(ScanCommandsTest, SwitchingALocalSourceOnRefreshesAndScansAtOnce) {
  // Only cursor answers installed, so install detection can be told apart from the enabled flag.
  make_state({"cursor"});
  write_codex_session("c1", "hello");
  write_codex_session("c2", "again");
  with_db([](store::QuorvelDb& db) {
    store::SourceRuntimeStatus configured;
    configured.mcp_configured = true;
    // Both flags are set beforehand, so the refresh can be seen to clear codex's flag and leave
    // workbuddy's alone.
    ASSERT_TRUE(db.update_source_runtime_status(store::SourceId::kCodex, configured));
    ASSERT_TRUE(db.update_source_runtime_status(store::SourceId::kWorkbuddy, configured));
  });

  auto result = toggle_source(*state_, "codex", true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(platform_->asked(), kLocalApps) << "each local application once, in order";
  const auto& rows = result->sources;
  ASSERT_EQ(rows.size(), store::SourceId::kCount);
  for (const auto& row : rows) {
    // Cloud sources count as installed without a probe; among the local ones only cursor answers
    // yes.
    EXPECT_EQ(row.install_detected, row.id == store::SourceId::kCursor || row.id.is_cloud())
        << row.id.as_str();
  }
  EXPECT_FALSE(rows[store::SourceId::kCodex].mcp_configured) << "refreshed: no entry in its file";
  EXPECT_TRUE(rows[store::SourceId::kWorkbuddy].mcp_configured)
      << "not an MCP client: left as stored";
  EXPECT_TRUE(rows[store::SourceId::kCodex].enabled);
  // Both sessions written above were scanned at once by the toggle.
  EXPECT_EQ(rows[store::SourceId::kCodex].conversation_count, 2u);
  EXPECT_TRUE(rows[store::SourceId::kCodex].last_scan_at.has_value());
  EXPECT_EQ(rows[store::SourceId::kCodex].last_error_code, std::nullopt);

  // A store root that cannot be opened fails the source, not the command.
  fs::remove_all(codex_root());
  // With a plain file at the root, the scan of codex fails, but toggle_source still succeeds.
  write_file(codex_root(), "a file where the store belongs");
  result = toggle_source(*state_, "codex", true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->sources[store::SourceId::kCodex].enabled);
  EXPECT_EQ(result->sources[store::SourceId::kCodex].last_error_code, "scan_failed");

  auto report = scan_now(*state_);
  ASSERT_TRUE(report) << report.error();
  // Warnings take the form source:code.
  EXPECT_EQ(report->warnings, std::vector<std::string>{"codex:scan_failed"});
}

TEST_F(ScanCommandsTest, AFailedScanLeavesTheSourceOn) {
  write_codex_session("c1", "hello");
  // The store refuses a second connection to a file with two names.
  fs::create_hard_link(db_path(), tmp_.path() / "alias.db");

  // The scan runs on a connection of its own, and the hard link makes opening it fail.
  auto scanned = scan_now(*state_);
  ASSERT_FALSE(scanned);
  EXPECT_FALSE(scanned.error().empty());

  auto result = toggle_source(*state_, "codex", true);
  // The toggle reports the same error as the plain scan.
  EXPECT_EQ(result, std::unexpected(scanned.error()));
  // The alias is removed so stored_sources can open its own connection.
  fs::remove(tmp_.path() / "alias.db");
  const auto rows = stored_sources();
  // The flag was stored before the scan failed, so it stays on while the count and scan time stay
  // unset.
  EXPECT_TRUE(rows[store::SourceId::kCodex].enabled);
  EXPECT_EQ(rows[store::SourceId::kCodex].conversation_count, 0u);
  EXPECT_EQ(rows[store::SourceId::kCodex].last_scan_at, std::nullopt);
}

TEST_F(ScanCommandsTest, TwoScansAtOnceWhileTheInterfaceKeepsWorking) {
  write_codex_session("c1", "hello");
  with_db([](store::QuorvelDb& db) {
    ASSERT_TRUE(db.set_source_enabled(store::SourceId::kCodex, true));
  });
  // This first scan stores c1 only; c2 is written afterwards for the concurrent scans to find.
  ASSERT_TRUE(scan_now(*state_));
  auto first = list_conversations(*state_, {});
  ASSERT_TRUE(first && first->size() == 1u);
  write_codex_session("c2", "a second session");

  // Set before the threads start, so both scans stop at their codex probe.
  platform_->hold();
  // These stay empty until a thread assigns them, which the checks after join rely on.
  std::optional<CommandResult<store::ScanReport>> from_tray, from_page;
  std::thread tray([&] { from_tray = scan_now(*state_); });
  std::thread page([&] { from_page = scan_now(*state_); });
  // Both threads are parked inside app_installed at this point, so the commands below run while
  // two scans are under way.
  const bool both_held = platform_->wait_held(2);
  if (both_held) {
    // Both scans are under way on their own connections; the store stays free.
    // (No ASSERT here: the held scans must be released below.)
    auto listed = list_conversations(*state_, {});
    EXPECT_TRUE(listed && listed->size() == 1u);
    CurationPayload pin;
    pin.conversation_id = first->front().id;
    pin.pinned = true;
    EXPECT_TRUE(update_curation(*state_, pin));
    EXPECT_TRUE(get_memory_card(*state_, pin.conversation_id));
  }
  // Released and joined before the ASSERT, so a failure cannot leave threads waiting.
  platform_->release();
  tray.join();
  page.join();
  ASSERT_TRUE(both_held) << "the scans did not run at the same time";

  for (const auto* report : {&from_tray, &from_page}) {
    ASSERT_TRUE(report->has_value() && report->value()) << report->value().error();
    const store::ScanReport& r = *report->value();
    EXPECT_EQ(r.scanned_sources, 1u);
    // c1 is unchanged and c2 is new for whichever scan reads it first, so each report counts two
    // files whatever the split.
    EXPECT_EQ(r.added_or_updated + r.skipped_unchanged, 2u) << "each counts both files";
    EXPECT_TRUE(r.warnings.empty());
  }
  // At least one of the two scans must have stored c2.
  EXPECT_GE(from_tray->value().added_or_updated + from_page->value().added_or_updated, 1u);
  auto listed = list_conversations(*state_, {});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u) << "no conversation stored twice";
  // The pin set while the scans were held survives them, and the pinned conversation sorts first.
  EXPECT_EQ(listed->front().id, first->front().id) << "pinned first";
  EXPECT_TRUE(listed->front().pinned);
}

TEST_F(ScanCommandsTest, UnexpectedFailuresAndABrokenStore) {
  platform_->fail_unexpectedly();
  // The exception thrown by the probe comes back as a string, prefixed with the command's task
  // name.
  EXPECT_EQ(scan_now(*state_), std::unexpected(std::string("scan_task_failed: probe exploded")));
  EXPECT_EQ(toggle_source(*state_, "codex", true),
            std::unexpected(std::string("toggle_task_failed: probe exploded")));
  EXPECT_TRUE(stored_sources()[store::SourceId::kCodex].enabled)
      << "switched before the scan failed";

  // A command that fails while it holds the store breaks it for good.
  auto broken = run_command([&] {
    return with_store(*state_,
                      [](store::QuorvelDb&) -> Status { throw std::runtime_error("boom"); });
  });
  ASSERT_FALSE(broken);
  // The asks from the failed scans above are cleared, so the final check sees only asks made after
  // the break.
  platform_->clear_asked();
  const std::string before = stored_sources_json();
  // Both commands fail on the poisoned lock without probing or writing anything.
  EXPECT_EQ(scan_now(*state_), std::unexpected(std::string("db_lock_poisoned")));
  EXPECT_EQ(toggle_source(*state_, "codex", false),
            std::unexpected(std::string("db_lock_poisoned")));
  EXPECT_EQ(toggle_source(*state_, "Codex", false),
            std::unexpected(std::string("unknown_source:Codex")))
      << "the slug is read before the lock";
  EXPECT_EQ(stored_sources_json(), before);
  EXPECT_TRUE(platform_->asked().empty());
}

}  // namespace
}  // namespace quorvel::desktop
