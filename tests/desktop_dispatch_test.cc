// The command dispatcher: names, argument decoding, the threads of the long
// commands, and one answer for every call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_dispatch.h"
#include "desktop_test_util.h"
#include "store/ids.h"
#include "store_test_util.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Nothing is installed unless `installed` says otherwise.
class TestPlatform final : public DesktopPlatform {
 public:
  // Reports nothing installed by default; tests replace this function to watch, hold up or break
  // the probes a scan makes.
  std::function<bool(const AppIdentity&)> installed = [](const AppIdentity&) { return false; };

  bool app_installed(const AppIdentity& app) override { return installed(app); }
  // Every other platform action reports failure, so no command can open or copy anything during a
  // test.
  bool open_app(const AppIdentity&) override { return false; }
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }
};

// One answer as received: the success flag, the body, and the thread the reply ran on, which lets
// tests tell the caller's thread from a worker.
struct Answer {
  bool ok = false;
  std::string body;
  std::thread::id thread;
};

// Every answer given through the replies it hands out, by call.
class Answers {
 public:
  CommandReply reply_for(size_t call) {
    // Each reply records under the mutex because replies may arrive from worker threads; the call
    // number keeps the answers of concurrent dispatches apart.
    return [this, call](bool ok, std::string body) {
      std::lock_guard lock(mu_);
      got_.push_back({call, Answer{ok, std::move(body), std::this_thread::get_id()}});
    };
  }
  // Returns every answer for the call, so a call that was answered twice shows up as two entries
  // instead of being hidden.
  std::vector<Answer> for_call(size_t call) {
    std::lock_guard lock(mu_);
    std::vector<Answer> out;
    for (const auto& [c, a] : got_) {
      if (c == call) out.push_back(a);
    }
    return out;
  }
  size_t total() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<size_t, Answer>> got_;
};

class DispatchTest : public ::testing::Test {
 protected:
  // Starts with the store's default lock wait; the lock-timeout test rebuilds the state with a
  // shorter one.
  DispatchTest() { make_state(store::kDefaultLockWait); }
  // Waits for worker tasks before any member is destroyed, so no late reply touches answers_ or
  // the state after they are gone.
  ~DispatchTest() override { dispatcher_->wait_for_tasks(); }

  // The state and its dispatcher, on a store connection that waits
  // `lock_wait` for another connection's write lock.
  void make_state(std::chrono::milliseconds lock_wait) {
    // Pending tasks finish, then the dispatcher goes before the state it was built from, and the
    // old state goes before a new connection to the same file is opened.
    if (dispatcher_) dispatcher_->wait_for_tasks();
    dispatcher_.reset();
    state_.reset();
    // The same path db_path gives, so other connections in the tests can open this store file.
    auto db = store::QuorvelDb::open_read_write(db_path(), lock_wait);
    if (!db) {
      ADD_FAILURE() << db.error().full();
      // A fixture without a store would leave state_ null for every later step, so the run stops
      // here.
      std::abort();
    }
    AppPaths paths;
    paths.data_dir = tmp_.path() / "data";
    // Source paths come from the environment, which the ScopedEnv members have already set, since
    // all members are initialised before the constructor body runs.
    paths.source_paths = sources::SourcePaths::from_env();
    paths.client_config_paths = clients::mcp_config::ClientConfigPaths::from_env(paths.data_dir);
    paths.mcp_binary = "quorvel-mcp";
    paths.nmh_binary = "quorvel-nmh";
    auto platform = std::make_unique<TestPlatform>();
    // A raw pointer is kept before ownership moves into the state, so tests can change the
    // platform's behaviour later.
    platform_ = platform.get();
    state_ = std::make_unique<AppState>(std::move(*db), std::move(paths), std::move(platform));
    dispatcher_.emplace(*state_);
  }

  fs::path db_path() const { return tmp_.path() / "data/quorvel.db"; }

  // Runs one call to its end; expects exactly one answer.
  Answer call(std::string_view cmd, std::string_view args) {
    // Each call gets a fresh number so its answers are collected apart from those of earlier
    // calls.
    const size_t id = next_call_++;
    EXPECT_TRUE(dispatcher_->dispatch(cmd, args, answers_.reply_for(id))) << cmd;
    // Waiting for tasks lets commands that run on workers finish before the answers are read.
    dispatcher_->wait_for_tasks();
    auto got = answers_.for_call(id);
    EXPECT_EQ(got.size(), 1u) << cmd << " " << args;
    // When nothing came back, a default Answer (not ok, empty body) is returned so the test can go
    // on after the failed expectation.
    return got.empty() ? Answer{} : got.front();
  }
  std::string error_of(std::string_view cmd, std::string_view args) {
    Answer a = call(cmd, args);
    EXPECT_FALSE(a.ok) << cmd << " answered " << a.body;
    return a.body;
  }
  json value_of(std::string_view cmd, std::string_view args) {
    Answer a = call(cmd, args);
    EXPECT_TRUE(a.ok) << cmd << " failed: " << a.body;
    // A failed call yields a null json, so an index into the result does not parse an error text.
    return a.ok ? json::parse(a.body) : json();
  }

  std::string store_conversation(std::string external_id) {
    auto c = testing::conversation(store::SourceId::kCodex, std::move(external_id), "A title",
                                   {testing::msg("user", "hello"), testing::msg("assistant", "hi")});
    return testing::import_conversations(*state_, {c}).front();
  }

  void break_store() { testing::break_store(*state_); }

  base::TempDir tmp_ = testing::make_temp_dir();
  testing::ScopedEnv home_{"HOME", (tmp_.path() / "home").c_str()};
  testing::ScopedEnv codex_{"CODEX_HOME", nullptr};
  testing::ScopedEnv claude_{"CLAUDE_CONFIG_DIR", nullptr};
  testing::ScopedEnv cursor_{"CURSOR_HOME", nullptr};
  TestPlatform* platform_ = nullptr;
  std::unique_ptr<AppState> state_;
  std::optional<CommandDispatcher> dispatcher_;
  Answers answers_;
  size_t next_call_ = 0;
};

// Each name differs from a real command by case, one missing or extra character, surrounding
// blanks, a trailing NUL, a different naming style or emptiness, and none may be accepted.
TEST_F(DispatchTest, NamesMatchExactly) {
  using namespace std::string_view_literals;
  const std::string_view near_misses[] = {
      "Get_bootstrap_state", "GET_BOOTSTRAP_STATE", " get_bootstrap_state",
      "get_bootstrap_state ", "get_bootstrap_stat",  "et_bootstrap_state",
      "scan_no",              "scannow",             "list_conversation",
      "get_bootstrap_state\0"sv, "",                 "getBootstrapState",
  };
  for (std::string_view name : near_misses) {
    bool used = false;
    // For an unknown name dispatch returns false and the reply is never called, so no answer
    // exists for it.
    EXPECT_FALSE(dispatcher_->dispatch(name, "{}", [&](bool, std::string) { used = true; }))
        << "'" << name << "'";
    EXPECT_FALSE(used) << "'" << name << "'";
  }
  dispatcher_->wait_for_tasks();
  // No answer was recorded for any of the rejected names, not even later from a worker.
  EXPECT_EQ(answers_.total(), 0u);
}

TEST_F(DispatchTest, ArgumentErrorsNameTheFirstBadKey) {
  struct Case {
    std::string_view cmd, args, error;
  };
  // Only the first bad key is named: with threadId missing, a wrong conversationId is never
  // mentioned. Missing top-level keys use the "missing required key" wording, while problems
  // inside a payload struct use "missing field" or "duplicate field".
  const Case cases[] = {
      {"add_conversation_to_thread", "{}",
       "invalid args `threadId` for command `add_conversation_to_thread`: "
       "command add_conversation_to_thread missing required key threadId"},
      {"add_conversation_to_thread", R"({"conversationId": 1})",
       "invalid args `threadId` for command `add_conversation_to_thread`: "
       "command add_conversation_to_thread missing required key threadId"},
      {"add_conversation_to_thread", R"({"threadId": 5})",
       "invalid args `threadId` for command `add_conversation_to_thread`: invalid type: integer "
       "`5`, expected a string"},
      {"add_conversation_to_thread", R"({"threadId": "thr_1"})",
       "invalid args `conversationId` for command `add_conversation_to_thread`: "
       "command add_conversation_to_thread missing required key conversationId"},
      {"get_conversation_detail", R"({"conversationId": null})",
       "invalid args `conversationId` for command `get_conversation_detail`: invalid type: null, "
       "expected a string"},
      {"merge_task_threads", R"({"targetThreadId": "b", "sourceThreadId": true})",
       "invalid args `sourceThreadId` for command `merge_task_threads`: invalid type: boolean "
       "`true`, expected a string"},
      {"list_conversations", R"({"payload": "all"})",
       "invalid args `payload` for command `list_conversations`: invalid type: string \"all\", "
       "expected struct ListQueryPayload"},
      {"list_conversations", R"({"payload": null})",
       "invalid args `payload` for command `list_conversations`: invalid type: null, expected "
       "struct ListQueryPayload"},
      {"update_curation", R"({"payload": {"conversationId": "a", "conversationId": "b"}})",
       "invalid args `payload` for command `update_curation`: duplicate field `conversationId`"},
      {"execute_handoff", R"({"payload": {"handoffId": "hf_0123456789"}})",
       "invalid args `payload` for command `execute_handoff`: missing field `fromConversationId`"},
      {"save_settings", R"({"payload": {}})",
       "invalid args `settings` for command `save_settings`: "
       "command save_settings missing required key settings"},
      {"register_native_messaging", "[]",
       "invalid args `extensionId` for command `register_native_messaging`: "
       "command register_native_messaging missing required key extensionId"},
      {"toggle_source", R"({"sourceId": "codex"})",
       "invalid args `enabled` for command `toggle_source`: "
       "command toggle_source missing required key enabled"},
      {"toggle_source", R"({"sourceId": "codex", "enabled": "yes"})",
       "invalid args `enabled` for command `toggle_source`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"refine_conversation", R"({"conversationId": "conv_1"})",
       "invalid args `cliProvider` for command `refine_conversation`: "
       "command refine_conversation missing required key cliProvider"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
  }
  // An empty thread list shows that none of the add or merge calls above did anything before its
  // argument check failed.
  EXPECT_EQ(value_of("list_task_threads", "{}"), json::array()) << "no command ran";
}

TEST_F(DispatchTest, UsageNamesEveryCommandAndItsFirstKey) {
  // Each usage line gives a command name, then its first key or "(none)"; a key may be followed by
  // a comma or question mark, which is cut off before comparing.
  std::istringstream lines(command_usage());
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    ++count;
    std::istringstream words(line);
    std::string name, first_key;
    words >> name >> first_key;
    SCOPED_TRACE(line);
    // A command that needs no key must at least be known to the dispatcher; its answer is ignored.
    if (first_key == "(none)") {
      bool known = dispatcher_->dispatch(name, "{}", [](bool, std::string) {});
      dispatcher_->wait_for_tasks();
      EXPECT_TRUE(known);
      continue;
    }
    first_key = first_key.substr(0, first_key.find_first_of(",?"));
    // Called with {}, the command must fail on exactly the first key its usage line names.
    EXPECT_THAT(error_of(name, "{}"), ::testing::EndsWith("missing required key " + first_key));
  }
  // 27 lines, the same count as the command table in EveryCommandAnswersExactlyOnce.
  EXPECT_EQ(count, 27u);
}

TEST_F(DispatchTest, LongCommandRejectsItsArgumentsFromItsTask) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id answered_on;
  std::string error;
  // A reply from another thread waits until dispatch has returned.
  std::mutex returned;
  // The mutex is held while dispatch runs; a reply on a worker must take it, so it cannot finish
  // until hold is released after dispatch returns.
  std::unique_lock hold(returned);
  ASSERT_TRUE(dispatcher_->dispatch("toggle_source", R"({"sourceId": "codex"})",
                                    [&](bool ok, std::string body) {
                                      std::unique_lock after_return(returned, std::defer_lock);
                                      // On the caller's thread the reply does not lock, since it
                                      // would then wait on hold, which this same thread is still
                                      // keeping.
                                      if (std::this_thread::get_id() != caller) after_return.lock();
                                      EXPECT_FALSE(ok);
                                      error = std::move(body);
                                      answered_on = std::this_thread::get_id();
                                    }));
  hold.unlock();
  dispatcher_->wait_for_tasks();
  EXPECT_EQ(error,
            "invalid args `enabled` for command `toggle_source`: "
            "command toggle_source missing required key enabled");
  // The missing key was reported from the worker's task and not synchronously from dispatch.
  EXPECT_NE(answered_on, caller);
}

TEST_F(DispatchTest, InitialConversationIdIsOptional) {
  const std::string id = store_conversation("first");
  // An absent key and an explicit null both mean no initial conversation, so the thread starts
  // with no items.
  EXPECT_EQ(value_of("create_task_thread", R"({"title": "Absent"})")["itemCount"], 0);
  EXPECT_EQ(value_of("create_task_thread",
                     R"({"title": "Null", "initialConversationId": null})")["itemCount"],
            0);
  EXPECT_EQ(error_of("create_task_thread", R"({"title": "Number", "initialConversationId": 7})"),
            "invalid args `initialConversationId` for command `create_task_thread`: invalid "
            "type: integer `7`, expected a string");
  const json with = value_of(
      "create_task_thread", R"({"title": "With", "initialConversationId": ")" + id + R"("})");
  EXPECT_EQ(with["itemCount"], 1);

  // A multiset, because this test does not fix the list order; the failed "Number" call must not
  // have created a thread.
  std::multiset<std::string> titles;
  for (const json& t : value_of("list_task_threads", "{}")) titles.insert(t["title"]);
  EXPECT_EQ(titles, (std::multiset<std::string>{"Absent", "Null", "With"}));
}

TEST_F(DispatchTest, ListCliProvidersNeedsNothing) {
  // With the store broken, store commands fail, yet listing providers still answers for any
  // argument text, even empty, non-object or invalid JSON.
  break_store();
  ASSERT_EQ(error_of("list_conversations", R"({"payload": {}})"), "db_lock_poisoned");
  for (std::string_view args : {"", "{}", R"({"x": 1})", "[1, 2]", "null"}) {
    const json providers = value_of("list_cli_providers", args);
    // Two providers, in the order claude then codex, for every form of argument.
    ASSERT_EQ(providers.size(), 2u) << args;
    EXPECT_EQ(providers[0]["id"], "claude");
    EXPECT_EQ(providers[1]["id"], "codex");
  }
}

TEST_F(DispatchTest, TwoScansRunAtOnceAndBothAreAnswered) {
  // Each scan asks the platform about the local applications first; the
  // first ask of each scan waits until both scans are asking.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> asking;
  bool overlapped = false;
  // The probe records the asking thread and waits up to ten seconds for a second one; it sees two
  // only if both scans are in flight together.
  platform_->installed = [&](const AppIdentity&) {
    std::unique_lock lock(mu);
    asking.insert(std::this_thread::get_id());
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return asking.size() >= 2; })) {
      overlapped = true;
    }
    return false;
  };
  // Both scans are dispatched before any waiting, so the second does not queue behind the first.
  ASSERT_TRUE(dispatcher_->dispatch("scan_now", "{}", answers_.reply_for(0)));
  ASSERT_TRUE(dispatcher_->dispatch("scan_now", "{}", answers_.reply_for(1)));
  dispatcher_->wait_for_tasks();

  EXPECT_TRUE(overlapped);
  for (size_t call : {0u, 1u}) {
    auto got = answers_.for_call(call);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].ok) << got[0].body;
    EXPECT_TRUE(json::parse(got[0].body).contains("scannedSources")) << got[0].body;
  }
  // Different reply threads show that each scan ran on its own worker.
  EXPECT_NE(answers_.for_call(0)[0].thread, answers_.for_call(1)[0].thread);
}

TEST_F(DispatchTest, FailureEscapingACommandBecomesItsFailureText) {
  // Every platform probe now throws, and the exception escapes the command body.
  platform_->installed = [](const AppIdentity&) -> bool { throw std::runtime_error("probe blew up"); };
  // On a worker, the exception becomes a failure text prefixed with the task's name.
  EXPECT_EQ(error_of("scan_now", "{}"), "scan_task_failed: probe blew up");
  EXPECT_EQ(error_of("toggle_source", R"({"sourceId": "cursor", "enabled": true})"),
            "toggle_task_failed: probe blew up");
  // The next calls are served as usual.
  EXPECT_EQ(value_of("list_conversations", R"({"payload": {}})"), json::array());
  // A capitalised slug is rejected before any platform probe, so the throwing hook is never
  // reached and the slug is echoed as given.
  EXPECT_EQ(error_of("toggle_source", R"({"sourceId": "Codex", "enabled": true})"),
            "unknown_source:Codex");

  // A command on the caller's thread that fails while holding the store.
  EXPECT_EQ(error_of("get_bootstrap_state", "{}"), "internal_error: probe blew up");
  // After the bootstrap failure, store commands fail with db_lock_poisoned, unlike after the
  // worker failures above, which left the store usable.
  EXPECT_EQ(error_of("list_conversations", R"({"payload": {}})"), "db_lock_poisoned");
}

TEST_F(DispatchTest, EveryCommandAnswersExactlyOnce) {
  const std::string id = store_conversation("c1");
  // `result` empty: only one answer is asked for; "null" and the other
  // JSON texts: that value; any other text: that error.
  struct Case {
    std::string_view cmd;
    std::string args;
    std::string_view result;
  };
  // The payload prefix is left open so each case can append its own fields and closing braces.
  const std::string payload_id = R"({"payload": {"conversationId": ")" + id + R"(")";
  // conv_0000000000000000 and thr_000000000000 name nothing stored, so those commands give their
  // empty or not-found answers instead of touching real rows.
  const Case cases[] = {
      {"get_bootstrap_state", "{}", ""},
      {"scan_now", "{}", ""},
      {"toggle_source", R"({"sourceId": "gemini", "enabled": false})", ""},
      {"list_conversations", R"({"payload": {"limit": 5}})", ""},
      {"get_conversation_detail", R"({"conversationId": "conv_0000000000000000"})", "null"},
      {"update_curation", payload_id + R"(, "pinned": true}})", "null"},
      {"soft_delete_conversation", R"({"conversationId": "conv_0000000000000000"})", "null"},
      {"get_memory_card", R"({"conversationId": ")" + id + R"("})", "null"},
      {"save_memory_card_edits",
       payload_id + R"(, "goal": "g", "decisions": [], "constraints": [], "openQuestions": []}})",
       ""},
      {"list_cli_providers", "{}", ""},
      {"refine_conversation",
       R"({"conversationId": "conv_0000000000000000", "cliProvider": "claude"})",
       "conversation_not_found"},
      {"cancel_refinement", "{}", "null"},
      {"prepare_handoff", payload_id + R"(, "targetSourceId": "gpt"}})", "unknown_source:gpt"},
      {"execute_handoff",
       R"({"payload": {"handoffId": "hf_0123456789", "fromConversationId": ")" + id +
           R"(", "targetSourceId": "claude", "payloadText": "t", "desensitized": true,
               "previewConfirmed": true}})",
       "handoff_not_prepared"},
      {"save_settings",
       R"({"settings": {"locale": "en", "autostart": false, "desensitizeDefault": true,
           "firstLocalToCloudPreviewDone": false, "alwaysPreviewBeforePush": false,
           "defaultMaxChars": 100}})",
       ""},
      {"configure_source_mcp", R"({"sourceId": "nope"})", "unknown_source:nope"},
      {"remove_source_mcp", R"({"sourceId": "nope"})", "unknown_source:nope"},
      {"preview_mcp_config_path", R"({"sourceId": "workbuddy"})", "mcp_not_supported"},
      {"register_native_messaging", R"({"extensionId": ""})", "invalid_extension_id"},
      {"list_task_threads", "{}", ""},
      {"get_task_thread_detail", R"({"threadId": "thr_000000000000"})", "null"},
      {"get_conversation_thread_detail", R"({"conversationId": ")" + id + R"("})", "null"},
      {"create_task_thread", R"({"title": "T"})", ""},
      {"add_conversation_to_thread",
       R"({"threadId": "thr_000000000000", "conversationId": ")" + id + R"("})", ""},
      {"remove_conversation_from_thread",
       R"({"threadId": "thr_000000000000", "conversationId": ")" + id + R"("})", "null"},
      {"merge_task_threads", R"({"sourceThreadId": "thr_a", "targetThreadId": "thr_a"})", "null"},
      {"delete_task_thread", R"({"threadId": "thr_000000000000"})", "null"},
  };
  // Guards that the table covers every command, matching the 27 usage lines.
  ASSERT_EQ(std::size(cases), 27u);
  // All calls are dispatched first and awaited once, so long and short commands run side by side.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(dispatcher_->dispatch(cases[i].cmd, cases[i].args, answers_.reply_for(i)))
        << cases[i].cmd;
  }
  dispatcher_->wait_for_tasks();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto got = answers_.for_call(i);
    ASSERT_EQ(got.size(), 1u) << c.cmd;
    if (got[0].ok) {
      // Any successful body must be valid JSON, whichever thread answered.
      EXPECT_TRUE(json::accept(got[0].body)) << c.cmd << ": " << got[0].body;
    }
    if (c.result.empty()) continue;
    // A result that parses as JSON is a success value; any other text is the exact error wanted.
    const bool want_ok = json::accept(c.result);
    EXPECT_EQ(got[0].ok, want_ok) << c.cmd << ": " << got[0].body;
    EXPECT_EQ(got[0].body, c.result) << c.cmd;
  }
  // No reply fired twice or for a call outside the table.
  EXPECT_EQ(answers_.total(), std::size(cases));
}

// Another program holds the write lock past the store connection's wait:
// every command that writes gives up once the wait has passed, with
// SQLite's "database is locked" (what the page shows), whether it runs on
// the caller's thread or on a worker; every command that only reads answers
// at once.
TEST_F(DispatchTest, BehindAnotherProgramsWriteLockWritesGiveUpOnTimeAndReadsAnswer) {
  constexpr auto kWait = std::chrono::milliseconds(500);
  // Rebuilds the state so its store connection waits only 500 ms for another connection's write
  // lock.
  make_state(kWait);
  // A conversation, a thread and a prepared handoff are made before the lock is taken, so the
  // writes below act on real targets.
  const std::string id = store_conversation("c1");
  const json thread = value_of("create_task_thread", R"({"title": "Before"})");
  const std::string thread_id = thread["id"];
  const json preview = value_of(
      "prepare_handoff", R"({"payload": {"conversationId": ")" + id + R"(", "targetSourceId": "claude"}})");
  const std::string handoff_id = preview["handoffId"];

  // A second connection on the same file; BEGIN IMMEDIATE takes SQLite's write lock at once and
  // keeps it until COMMIT.
  auto holder = store::QuorvelDb::open_read_write(db_path());
  ASSERT_TRUE(holder) << holder.error().full();
  ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE"));

  struct Case {
    std::string_view cmd;
    std::string args;
    bool writes;
  };
  const std::string conversation = R"({"conversationId": ")" + id + R"("})";
  const std::string payload = R"({"payload": {"conversationId": ")" + id + R"(")";
  const std::string member = R"({"threadId": ")" + thread_id + R"(", "conversationId": ")" + id + R"("})";
  const Case cases[] = {
      {"list_conversations", R"({"payload": {"search": "hello"}})", false},
      {"get_conversation_detail", conversation, false},
      {"get_memory_card", conversation, false},
      {"list_task_threads", "{}", false},
      {"get_task_thread_detail", R"({"threadId": ")" + thread_id + R"("})", false},
      {"get_conversation_thread_detail", conversation, false},
      {"prepare_handoff", payload + R"(, "targetSourceId": "codex"}})", false},
      // The client file is the change; the store's note of it is left to the
      // status refresh, which waits.
      {"configure_source_mcp", R"({"sourceId": "codex"})", false},
      {"remove_source_mcp", R"({"sourceId": "codex"})", false},
      {"update_curation", payload + R"(, "pinned": true}})", true},
      {"soft_delete_conversation", conversation, true},
      {"save_memory_card_edits",
       payload + R"(, "goal": "g", "decisions": [], "constraints": [], "openQuestions": []}})", true},
      {"create_task_thread", R"({"title": "Blocked"})", true},
      {"add_conversation_to_thread", member, true},
      {"merge_task_threads", R"({"sourceThreadId": ")" + thread_id + R"(", "targetThreadId": "thr_other"})", true},
      {"delete_task_thread", R"({"threadId": ")" + thread_id + R"("})", true},
      {"execute_handoff",
       R"({"payload": {"handoffId": ")" + handoff_id + R"(", "fromConversationId": ")" + id +
           R"(", "targetSourceId": "claude", "payloadText": "t", "desensitized": true,
               "previewConfirmed": true}})",
       true},
      {"save_settings",
       R"({"settings": {"locale": "en", "autostart": false, "desensitizeDefault": true,
           "firstLocalToCloudPreviewDone": false, "alwaysPreviewBeforePush": false,
           "defaultMaxChars": 100}})",
       true},
      {"toggle_source", R"({"sourceId": "chatgpt", "enabled": true})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    // Time is measured around a whole call, including the wait for a command that runs on a
    // worker.
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = call(c.cmd, c.args);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.writes) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.body, "database is locked");
      // A write must wait the full lock wait and give up within a second of it.
      EXPECT_GE(took, kWait);
      EXPECT_LT(took, kWait + std::chrono::seconds(1));
    } else {
      EXPECT_TRUE(answer.ok) << answer.body;
      EXPECT_LT(took, kWait) << "a read does not wait for the write lock";
    }
  }
  // Releasing the lock lets the checks below read the store with no contention.
  ASSERT_TRUE(holder->conn().exec("COMMIT"));
  // Only the thread made before the lock remains, so "Blocked" was not created and "Before" was
  // neither deleted nor merged away.
  EXPECT_EQ(value_of("list_task_threads", "{}").size(), 1u) << "nothing was written";
  // The pin from update_curation did not stick.
  EXPECT_FALSE(value_of("list_conversations", R"({"payload": {}})")[0]["pinned"]);
}

// A command on a worker that waits for another program's write lock holds
// no store mutex meanwhile: the caller's commands, reads and writes, go on
// and answer, and the worker's write succeeds once the lock is released.
TEST_F(DispatchTest, AWorkerWaitingForTheWriteLockLeavesTheStoreToTheCaller) {
  store_conversation("c1");
  value_of("get_bootstrap_state", "{}");  // the sources' status as the platform has it
  auto holder = store::QuorvelDb::open_read_write(db_path());
  ASSERT_TRUE(holder) << holder.error().full();
  // The write lock is held before toggle_source is dispatched, so its worker must wait for it.
  ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE"));
  std::atomic<bool> released{false};
  // Calls of their own numbers, apart from those `call` numbers.
  constexpr size_t kToggle = 100, kList = 101, kBootstrap = 102;
  // The toggle runs on a worker and, behind the held lock, waits until COMMIT.
  ASSERT_TRUE(dispatcher_->dispatch("toggle_source", R"({"sourceId": "chatgpt", "enabled": true})",
                                    answers_.reply_for(kToggle)));
  // The lock goes in any case, so that a worker that kept the store cannot
  // hang the test; the caller's commands must have answered before.
  std::thread releaser([&] {
    // Three seconds is far past the 200 ms pause, so the caller's commands have time to answer
    // while the worker is still blocked.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    released = true;
    EXPECT_TRUE(holder->conn().exec("COMMIT"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker is waiting now
  ASSERT_TRUE(dispatcher_->dispatch("list_conversations", R"({"payload": {}})", answers_.reply_for(kList)));
  ASSERT_TRUE(dispatcher_->dispatch("get_bootstrap_state", "{}", answers_.reply_for(kBootstrap)));
  // Both caller commands had returned while the lock was still held, so neither waited on the
  // worker's store access.
  EXPECT_FALSE(released) << "the caller's commands waited for the worker";
  releaser.join();
  // After the lock is released, the worker's write can finish and its answer arrives.
  dispatcher_->wait_for_tasks();
  for (size_t call : {kToggle, kList, kBootstrap}) {
    auto got = answers_.for_call(call);
    ASSERT_EQ(got.size(), 1u) << call;
    EXPECT_TRUE(got[0].ok) << call << ": " << got[0].body;
  }
  // The toggle's own answer lists the sources by id, and chatgpt now shows as enabled, so the
  // delayed write succeeded.
  EXPECT_TRUE(json::parse(answers_.for_call(kToggle)[0].body)["sources"][size_t{store::SourceId::kChatgpt}]["enabled"]);
}

}  // namespace
}  // namespace quorvel::desktop
