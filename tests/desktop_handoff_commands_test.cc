// Preparing and executing handoffs: the prepared routes, the installed
// check, the route checks, the recorded delivery and the launch afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_test_util.h"
#include "handoff_commands.h"
#include "platform_macos.h"
#include "store_test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::conversation;
using testing::dump_rows;
using testing::msg;
using Strings = std::vector<std::string>;

// Records every probe, launch and copy; answers from its flags. At each
// copy and launch it also notes whether a command still holds the store or
// the prepared routes, and whether any route is left.
class FakePlatform final : public DesktopPlatform {
 public:
  // Logs only the first bundle identifier, so a target with several identifiers appears once per
  // probe here, whatever the real platform would try.
  bool app_installed(const AppIdentity& app) override {
    probed.emplace_back(app.bundle_ids.front());
    return installed;
  }
  bool open_app(const AppIdentity& app) override {
    launched.emplace_back(app.bundle_ids.front());
    // Each copy and launch appends exactly one entry to `locks_seen`, so its entries line up with
    // the calls in the order they were made.
    note_locks();
    return launch_ok;
  }
  bool open_url(std::string_view url) override {
    launched.emplace_back(url);
    note_locks();
    return launch_ok;
  }
  bool copy_to_clipboard(std::string_view text) override {
    copied.emplace_back(text);
    note_locks();
    return clipboard_ok;
  }

  // All three default to success; tests flip them before an execute to steer the result flags and
  // the launch note.
  bool installed = true;
  bool launch_ok = true;
  bool clipboard_ok = true;
  // Must be set before any copy or launch, because `note_locks` dereferences it on its checker
  // thread; `start` sets it right after building the AppState.
  AppState* state = nullptr;
  Strings probed, launched, copied;
  // Per copy or launch: "free" when both mutexes could be taken from
  // another thread, followed by the number of routes left.
  Strings locks_seen;

 // Waits for the lock checks of calls made while a command held a lock;
  // they finish once it let go.
  void join_checks() {
    // A check that timed out is still blocked on a lock, so joining it waits until the command has
    // released that lock; TearDown calls this before `state_` is destroyed.
    for (std::thread& t : checks_) t.join();
    checks_.clear();
  }

 private:
  // Takes both locks from a separate thread, so a lock still held by the command calling into the
  // platform blocks only the probe. If no answer arrives within 2 seconds, the lock counts as
  // "held".
  void note_locks() {
    std::promise<std::string> seen;
    std::future<std::string> answer = seen.get_future();
    checks_.emplace_back([this, seen = std::move(seen)]() mutable {
      auto db = state->db();
      auto routes = state->prepared_routes.lock();
      // A poisoned store or routes mutex gives "broken", which is distinct from both "free" and
      // "held".
      if (!db || !routes) return seen.set_value("broken");
      // For example, after a successful execute of the only prepared route this yields "free 0".
      seen.set_value("free " + std::to_string((*routes)->size()));
    });
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      locks_seen.emplace_back("held");
      return;
    }
    locks_seen.push_back(answer.get());
  }

  // These threads outlive `note_locks` and are joined only in `join_checks`.
  std::vector<std::thread> checks_;
};

class HandoffCommandsTest : public ::testing::Test {
 protected:
  // Derived fixtures may override this to pass another platform, in which case `fake_` stays null.
  void SetUp() override { start(std::make_unique<FakePlatform>()); }
  void TearDown() override {
    // Runs while `state_` is still alive, because the checker threads read it.
    if (fake_ != nullptr) fake_->join_checks();
  }

  void start(std::unique_ptr<DesktopPlatform> platform) {
    // The store lives in the per-test temp folder, so every test starts with an empty database and
    // no routes.
    auto db = store::QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
    ASSERT_TRUE(db) << db.error().full();
    AppPaths paths;
    paths.data_dir = dir_.path();
    // Taken before ownership moves into AppState; it is null for any platform other than
    // FakePlatform, which also skips the TearDown join.
    fake_ = dynamic_cast<FakePlatform*>(platform.get());
    state_ = std::make_unique<AppState>(std::move(*db), std::move(paths), std::move(platform));
    if (fake_ != nullptr) fake_->state = state_.get();
    // Two conversations from different sources, so a test can use one as the origin and the other
    // as a mismatching conversation.
    codex_conv_ = seed(store::SourceId::kCodex, "s1");
    cursor_conv_ = seed(store::SourceId::kCursor, "s2");
  }

  std::string seed(store::SourceId source, const std::string& external_id) {
    auto c = conversation(source, external_id, "Fix the parser",
                          {msg("user", "Please fix the parser"), msg("assistant", "Done")});
    // Only one conversation is imported, so the first returned id is its id.
    return testing::import_conversations(*state_, {c}).front();
  }

  // Holds the store lock only for the query; rows come back newline-terminated with fields joined
  // by '|', as the expected strings show.
  std::string dump(const std::string& sql) {
    auto db = state_->db();
    EXPECT_TRUE(db);
    return dump_rows((*db)->conn(), sql);
  }

  CommandResult<store::HandoffPreview> prepare(const std::string& conversation_id,
                                               const std::string& target,
                                               std::optional<bool> desensitize = std::nullopt) {
    // A null `desensitize` leaves the choice to the stored defaults.
    return prepare_handoff(*state_, {conversation_id, target, desensitize});
  }

  // The execute payload that matches `preview`, confirmed.
  static HandoffExecutePayload execution_of(const store::HandoffPreview& preview) {
    // Copies every field from the preview, so the unmodified payload passes every route check;
    // tests then change one field to hit one check.
    return HandoffExecutePayload{
        .handoff_id = preview.handoff_id,
        .from_conversation_id = preview.from_conversation_id,
        .target_source_id = std::string(preview.target_source_id.as_str()),
        .payload_text = preview.payload_text,
        .desensitized = preview.desensitized,
        .preview_confirmed = true,
        .always_preview_next_time = std::nullopt,
    };
  }

  size_t route_count() {
    // Fails the test if the routes mutex is poisoned, so it is not called after `break_routes`.
    auto routes = state_->prepared_routes.lock();
    EXPECT_TRUE(routes);
    return (*routes)->size();
  }
  bool has_route(const std::string& handoff_id) {
    auto routes = state_->prepared_routes.lock();
    EXPECT_TRUE(routes);
    return (*routes)->contains(handoff_id);
  }

  // After this, every lock of the routes map reports failure instead of a guard.
  void break_routes() { testing::break_mutex(state_->prepared_routes); }
  void break_store() { testing::break_store(*state_); }

  // Declared before `state_`, so it is destroyed after it and the database folder outlives the
  // store.
  base::TempDir dir_ = testing::make_temp_dir();
  std::unique_ptr<AppState> state_;
  FakePlatform* fake_ = nullptr;
  std::string codex_conv_, cursor_conv_;
};

// Builds the failure form that CommandResult values are compared against.
std::unexpected<std::string> err(const char* text) { return std::unexpected(std::string(text)); }

TEST_F(HandoffCommandsTest, PrepareRemembersTheRouteAndProbesOnlyLocalTargets) {
  auto web = prepare(codex_conv_, "chatgpt");
  ASSERT_TRUE(web) << web.error();
  EXPECT_TRUE(web->target_install_detected);
  // Web targets report install detected without any platform query.
  EXPECT_TRUE(fake_->probed.empty()) << "a web chat service is never probed";
  EXPECT_EQ(web->delivery_mode, store::HandoffDeliveryMode::kWebInject);
  {
    auto routes = state_->prepared_routes.lock();
    ASSERT_TRUE(routes);
    const PreparedRoute& r = (*routes)->at(web->handoff_id);
    EXPECT_EQ(r.from_conversation_id, codex_conv_);
    EXPECT_EQ(r.from_source, store::SourceId::kCodex);
    EXPECT_EQ(r.target_source, store::SourceId::kChatgpt);
    EXPECT_TRUE(r.is_cross_boundary_to_cloud);
    EXPECT_TRUE(r.requires_preview_modal) << "first local-to-cloud handoff";
  }

  // From here the local target is reported as not installed.
  fake_->installed = false;
  auto local = prepare(codex_conv_, "cursor", false);
  ASSERT_TRUE(local) << local.error();
  EXPECT_FALSE(local->target_install_detected) << "the preview is built all the same";
  EXPECT_FALSE(local->desensitized);
  // This is the only probe, because the earlier web prepare made none.
  EXPECT_EQ(fake_->probed, Strings{"com.todesktop.230313mzl4w4u92"});
  EXPECT_NE(local->handoff_id, web->handoff_id);
  // A second prepare from the same conversation adds a new route rather than replacing the first.
  EXPECT_EQ(route_count(), 2u);
}

TEST_F(HandoffCommandsTest, PrepareFailuresStoreNoRoute) {
  // Target names are case-sensitive, and the rejected name is echoed in the error.
  EXPECT_EQ(prepare(codex_conv_, "Codex"), err("unknown_source:Codex"));
  EXPECT_EQ(prepare("conv_0000000000000000", "cursor"), err("conversation_not_found"));
  EXPECT_EQ(route_count(), 0u);

  break_routes();
  // Prepare reports the poisoned routes mutex without leaving the store lock held or harmed.
  EXPECT_EQ(prepare(codex_conv_, "claude"), err("handoff_lock_poisoned"));
  EXPECT_TRUE(state_->db()) << "the store is released and unharmed";

  break_store();
  // The routes mutex is still broken here, yet the store error wins, so the store lock is taken
  // before the routes lock.
  EXPECT_EQ(prepare(codex_conv_, "claude"), err("db_lock_poisoned"));
  // With both mutexes broken, a bad target name is still reported first.
  EXPECT_EQ(prepare(codex_conv_, "Claude"), err("unknown_source:Claude"))
      << "the target is parsed before any lock";
}

// Fills the map to `kMaxPreparedRoutes`; each further prepare evicts only the oldest route in
// insertion order.
TEST_F(HandoffCommandsTest, The129thRouteDropsExactlyTheOldest) {
  Strings ids;
  for (size_t i = 0; i < kMaxPreparedRoutes; ++i) {
    auto p = prepare(codex_conv_, "gemini");
    ASSERT_TRUE(p) << p.error();
    ids.push_back(p->handoff_id);
  }
  ASSERT_EQ(route_count(), kMaxPreparedRoutes);

  auto newest = prepare(codex_conv_, "gemini");
  ASSERT_TRUE(newest) << newest.error();
  EXPECT_EQ(route_count(), kMaxPreparedRoutes);
  EXPECT_FALSE(has_route(ids[0]));
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(has_route(ids[i])) << i;
  EXPECT_TRUE(has_route(newest->handoff_id));

  auto next = prepare(codex_conv_, "gemini");
  ASSERT_TRUE(next);
  // A second overflow removes ids[1] and keeps ids[2], so eviction keeps going strictly oldest
  // first.
  EXPECT_FALSE(has_route(ids[1]));
  EXPECT_TRUE(has_route(ids[2]));
}

TEST_F(HandoffCommandsTest, WebTargetGetsItsTextQueuedAndItsTokenInTheAddress) {
  auto p = prepare(codex_conv_, "claude");
  ASSERT_TRUE(p) << p.error();
  HandoffExecutePayload run = execution_of(*p);
  // The edited text, not the preview text, is what gets queued and copied.
  run.payload_text = "Edited by the user: continue the parser fix";

  auto r = execute_handoff(*state_, run);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->handoff_id, p->handoff_id);
  EXPECT_EQ(r->delivery_mode, store::HandoffDeliveryMode::kWebInject);
  EXPECT_TRUE(r->copied_to_clipboard);
  EXPECT_TRUE(r->launched_target);
  EXPECT_EQ(r->launch_note, "web_inject_launched");

  const std::string row = dump(
      "SELECT token, handoff_id, target_source_id, payload_text, expires_at - created_at "
      "FROM pending_injections");
  // The token is the first '|'-separated field of the single pending injection row.
  const std::string token = row.substr(0, row.find('|'));
  // 36 characters: the "inj_" prefix plus a 32-character body, the shape `is_injection_token`
  // accepts.
  EXPECT_EQ(token.size(), 36u);
  EXPECT_TRUE(is_injection_token(token)) << token;
  // The queued row stores the edited text, and its lifetime is fixed at 120000 in the store's time
  // units.
  EXPECT_EQ(row, token + "|" + p->handoff_id + "|claude|" + run.payload_text + "|120000\n");
  EXPECT_EQ(dump("SELECT id, from_conversation_id, to_source_id, direction FROM handoff_events"),
            p->handoff_id + "|" + codex_conv_ + "|claude|push\n");

  EXPECT_EQ(fake_->copied, Strings{run.payload_text});
  ASSERT_EQ(fake_->launched.size(), 1u);
  const std::string& address = fake_->launched[0];
  EXPECT_EQ(address, "https://claude.ai/new#quorvel_inject=" + token);
  // The token sits at the very end, right after the 16-character "#quorvel_inject=" marker.
  EXPECT_EQ(address.substr(address.size() - 36 - 16, 16), "#quorvel_inject=");
  // Two entries, the copy and then the launch; both show the locks free and the route already
  // gone.
  EXPECT_EQ(fake_->locks_seen, (Strings{"free 0", "free 0"}))
      << "route removed and both locks released before the clipboard and the launch";

  // A successful execute consumes the route, so replaying the same payload fails.
  EXPECT_EQ(execute_handoff(*state_, run), err("handoff_not_prepared"));
}

TEST_F(HandoffCommandsTest, FailedChecksLeaveTheRouteForAnotherTry) {
  auto p = prepare(codex_conv_, "chatgpt");
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->requires_preview_modal);

  struct Case {
    const char* name;
    void (*change)(HandoffExecutePayload&, const std::string& other_conv);
    const char* error;
  };
  // Each case changes one field. An absent conversation gives conversation_not_found rather than a
  // mismatch, and an unknown name gives unknown_source. The 800000-character text fails only at
  // the injection-frame size check.
  const Case cases[] = {
      {"never prepared", [](auto& x, auto&) { x.handoff_id = "hf_0123456789"; },
       "handoff_not_prepared"},
      {"unknown target", [](auto& x, auto&) { x.target_source_id = "chatGPT"; },
       "unknown_source:chatGPT"},
      {"absent conversation",
       [](auto& x, auto&) { x.from_conversation_id = "conv_ffffffffffffffff"; },
       "conversation_not_found"},
      {"other conversation", [](auto& x, auto& other) { x.from_conversation_id = other; },
       "handoff_route_mismatch"},
      {"other target", [](auto& x, auto&) { x.target_source_id = "gemini"; },
       "handoff_route_mismatch"},
      {"preview not confirmed", [](auto& x, auto&) { x.preview_confirmed = false; },
       "handoff_preview_required"},
      {"text too large for one claim reply",
       [](auto& x, auto&) { x.payload_text = std::string(800000, 'x'); },
       "injection_frame_too_large"},
  };
  for (const Case& c : cases) {
    // A fresh payload each time, so only the current case's change differs from the preview.
    HandoffExecutePayload run = execution_of(*p);
    c.change(run, cursor_conv_);
    EXPECT_EQ(execute_handoff(*state_, run), err(c.error)) << c.name;
    EXPECT_TRUE(has_route(p->handoff_id)) << c.name;
  }
  // No failed attempt recorded an event, queued an injection, copied or launched anything.
  EXPECT_EQ(dump("SELECT count(*) FROM handoff_events"), "0\n");
  EXPECT_EQ(dump("SELECT count(*) FROM pending_injections"), "0\n");
  EXPECT_TRUE(fake_->copied.empty());
  EXPECT_TRUE(fake_->launched.empty());

  // The route left in place by the failures still executes, and only then is it removed.
  auto r = execute_handoff(*state_, execution_of(*p));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(has_route(p->handoff_id));
}

TEST_F(HandoffCommandsTest, BrokenMutexesStopExecutionBeforeAnythingIsRecorded) {
  auto p = prepare(codex_conv_, "cursor");
  ASSERT_TRUE(p) << p.error();
  break_routes();
  // The route stays usable; nothing is recorded when the routes mutex is poisoned.
  EXPECT_EQ(execute_handoff(*state_, execution_of(*p)), err("handoff_lock_poisoned"));
  EXPECT_EQ(dump("SELECT count(*) FROM handoff_events"), "0\n");
  break_store();
  // Routes are still broken here, and the store error is reported first.
  EXPECT_EQ(execute_handoff(*state_, execution_of(*p)), err("db_lock_poisoned"));
}

TEST_F(HandoffCommandsTest, LaunchNoteFollowsTheModeAndWhetherTheTargetOpened) {
  struct Case {
    const char* target;
    bool launch_ok;
    bool clipboard_ok;
    const char* opened;
    const char* note;
  };
  // The note follows the target's delivery mode when the launch succeeds, whatever the clipboard
  // did. A failed launch gives "clipboard_only" even for web-inject targets.
  const Case cases[] = {
      {"codex", true, true, "com.openai.codex", "mcp_guide_launched"},
      {"doubao_work", true, false, "com.work.pc.doubao", "clipboard_launched"},
      {"deepseek", true, true, "https://chat.deepseek.com/#quorvel_inject=", "web_inject_launched"},
      {"antigravity", false, true, "com.google.antigravity", "clipboard_only"},
      {"gemini", false, false, "https://gemini.google.com/app#quorvel_inject=", "clipboard_only"},
  };
  for (const Case& c : cases) {
    // Starting from the other conversation makes the codex target a different source from the
    // origin.
    auto p = prepare(cursor_conv_, c.target);
    ASSERT_TRUE(p) << c.target << ": " << p.error();
    fake_->launch_ok = c.launch_ok;
    fake_->clipboard_ok = c.clipboard_ok;
    // Cleared per case so the size check counts only this execute's launch; `probed` and `copied`
    // keep growing.
    fake_->launched.clear();
    auto r = execute_handoff(*state_, execution_of(*p));
    ASSERT_TRUE(r) << c.target << ": " << r.error();
    EXPECT_EQ(r->launch_note, c.note) << c.target;
    EXPECT_EQ(r->launched_target, c.launch_ok) << c.target;
    EXPECT_EQ(r->copied_to_clipboard, c.clipboard_ok) << c.target;
    EXPECT_EQ(r->delivery_mode, store::SourceId::from_str(c.target)->delivery_mode()) << c.target;
    ASSERT_EQ(fake_->launched.size(), 1u) << c.target;
    // Web addresses are checked by prefix because the token differs on every execute.
    EXPECT_TRUE(fake_->launched[0].starts_with(c.opened)) << fake_->launched[0];
  }
  EXPECT_EQ(dump("SELECT count(*) FROM handoff_events"), "5\n")
      << "every delivery is recorded whatever the launch did";
}

// A token must be "inj_" followed by exactly 32 characters from A-Z, a-z, 0-9, '_' and '-'. The
// cases reject 31 or 33 characters, an upper-case prefix, '+', '/', '=', a trailing newline, '#',
// '&' and the empty string.
TEST(InjectionTokenTest, OnlyWellFormedTokensMayEnterAnAddress) {
  const std::string body(32, 'A');
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"inj_" + body, true},
      {"inj_aZ09_-" + std::string(26, 'q'), true},
      {"inj_" + body.substr(1), false},
      {"inj_" + body + "A", false},
      {"INJ_" + body, false},
      {"inj_" + body.substr(1) + "+", false},
      {"inj_" + body.substr(1) + "/", false},
      {"inj_" + body.substr(1) + "=", false},
      {"inj_" + body + "\n", false},
      {"inj_" + body.substr(2) + "#x", false},
      {"inj_" + body.substr(2) + "&x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_injection_token(c.token), c.ok) << c.token;
}

// The macOS platform on stub tools: each stub logs its arguments.
class StubMacosTest : public HandoffCommandsTest {
 protected:
  // Overrides the base SetUp, so `start` runs once with the macOS platform and `fake_` stays null.
  // mdfind finds only the second workbuddy identifier, open fails for the first, and pbcopy drains
  // its input.
  void SetUp() override {
    fs::create_directory(tools_.path() / "bin");
    add_tool("mdfind",
             "case \"$1\" in *com.workbuddy.workbuddy*) echo /Applications/WorkBuddy.app;; esac\n");
    add_tool("open", "[ \"$2\" = com.tencent.workbuddy.mac ] && exit 1\nexit 0\n");
    add_tool("pbcopy", "cat > /dev/null\n");
    DesktopEnv env;
    env.path = (tools_.path() / "bin").string();
    const std::chrono::milliseconds limit(5000);
    // Each of the three tool limits is 5 seconds.
    start(make_macos_platform(env, ToolLimits{limit, limit, limit}));
  }

  // Writes a shell script that appends "name args" to `calls` and then runs `body`; calling it
  // again with the same name replaces that stub.
  void add_tool(const std::string& name, const std::string& body) {
    fs::path p = tools_.path() / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '"
                     << (tools_.path() / "calls").string() << "'\n"
                     << body;
    ::chmod(p.c_str(), 0755);
  }

  std::string calls() {
    std::ifstream in(tools_.path() / "calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  base::TempDir tools_ = testing::make_temp_dir();
};

TEST_F(StubMacosTest, WorkbuddyIsFoundAndOpenedByItsSecondBundleIdentifier) {
  // Detection tries the first workbuddy identifier, finds nothing, then succeeds with the second.
  auto p = prepare(codex_conv_, "workbuddy");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->target_install_detected);

  auto r = execute_handoff(*state_, execution_of(*p));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->copied_to_clipboard);
  EXPECT_TRUE(r->launched_target);
  EXPECT_EQ(r->launch_note, "clipboard_launched");
  // pbcopy logs a trailing space because it gets no arguments; the clipboard copy runs before
  // open, and open falls back to the second identifier.
  EXPECT_EQ(calls(),
            "mdfind kMDItemCFBundleIdentifier == 'com.tencent.workbuddy.mac'\n"
            "mdfind kMDItemCFBundleIdentifier == 'com.workbuddy.workbuddy'\n"
            "pbcopy \n"
            "open -b com.tencent.workbuddy.mac\n"
            "open -b com.workbuddy.workbuddy\n");

  // Both stubs now fail, yet execute still succeeds, records a second event and reports only the
  // clipboard note.
  add_tool("open", "exit 1\n");
  add_tool("pbcopy", "exit 1\n");
  auto again = prepare(codex_conv_, "workbuddy");
  ASSERT_TRUE(again) << again.error();
  auto closed = execute_handoff(*state_, execution_of(*again));
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_FALSE(closed->copied_to_clipboard);
  EXPECT_FALSE(closed->launched_target);
  EXPECT_EQ(closed->launch_note, "clipboard_only");
  EXPECT_EQ(dump("SELECT count(*) FROM handoff_events WHERE to_source_id = 'workbuddy'"), "2\n");
}

}  // namespace
}  // namespace quorvel::desktop
