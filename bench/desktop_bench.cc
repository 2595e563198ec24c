// Desktop command benchmarks through the command dispatcher (figures, not
// pass/fail tests), on a store of 10,000 conversations, with the state built
// as start-up builds it and the running system's platform:
//
//   Bootstrap   `get_bootstrap_state`: the sources' status refresh (12
//               installed checks, 4 MCP configuration reads), sources,
//               settings and the browser bridge status, written as JSON.
//               Target: <= 50 ms.
//   FirstBootstrapFreshProcess
//               the first `get_bootstrap_state` of a new `quorvel-invoke`
//               process on the same store (started and answering before the
//               clock starts, so nothing of the store is cached by SQLite),
//               request line to answer line. Target: <= 30 ms.
//   List        `list_conversations` with the page's payload (limit 150),
//               pinned first then newest, written as JSON. Target: <= 15 ms.
//   Invoke      the same searches as the store benchmark, and the list,
//               measured from outside: request lines to one running
//               `quorvel-invoke` process, p50 of the round trips. Targets
//               (p50): common word <= 20 ms, miss <= 10 ms, two characters
//               <= 60 ms, list <= 5 ms.
//   InvokeFreshProcess
//               the same four, each call its own `quorvel-invoke COMMAND
//               ARGS` process (start, store open, the search, the answer,
//               exit), with no other connection to the store open, p50 of
//               spawn to exit, beside the same targets.
//   ManyWordInvoke, ManyWordInvokeFreshProcess
//               the many-word searches of the store benchmark (a pasted
//               paragraph, 10, 50 and 200 drawn words; search_reference.h)
//               through one running `quorvel-invoke`, and each as its own
//               `quorvel-invoke` process, p50 of 5, beside the substring
//               statement on the same store and text (statement_p50_ms,
//               run on a connection of this program). Target: p50 <= the
//               statement's, or 100 ms if larger.
//   InvokeFreshProcessStart
//               a process that starts, opens the store and refreshes the
//               sources' state but runs no command: the part of every fresh
//               process figure that is not the search.
//
// Home, agent and configuration folders point into the benchmark's own
// temporary folder, so the probes read nothing of the user's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "child_programs.h"
#include "command_dispatch.h"
#include "corpus.h"
#include "search_reference.h"
#include "shell_startup.h"
#include "store/db.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using namespace quorvel::desktop;
using Clock = std::chrono::steady_clock;

constexpr size_t kConversations = 10'000;
constexpr size_t kConversationsPerFile = 25;

using bench::check;
using bench::percentile;

void fill_store(const std::filesystem::path& path) {
  auto db = QuorvelDb::open_read_write(path);
  check(db, "open");
  bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 11,
                                                  .paste_share = 0.0005,
                                                  .user_median_bytes = 60,
                                                  .assistant_median_bytes = 200});
  static constexpr SourceId kMix[] = {SourceId::kCodex, SourceId::kClaudeCode, SourceId::kCursor,
                                      SourceId::kChatgpt, SourceId::kClaude};
  std::vector<IngestConversation> file;
  for (size_t i = 0; i < kConversations; ++i) {
    file.push_back(gen.conversation(kMix[i % std::size(kMix)], i));
    if (file.size() == kConversationsPerFile || i + 1 == kConversations) {
      const IngestConversation& last = file.back();
      SourceFileStamp stamp{last.source_id, last.source_path.value_or(last.external_id),
                            last.last_message_at, last.source_size_bytes.value_or(0), "0", "0"};
      check(db->import_file(stamp, file, {}), "import");
      file.clear();
    }
  }
}

std::string run(const CommandDispatcher& dispatcher, std::string_view cmd, std::string_view args) {
  std::string out;
  dispatcher.dispatch(cmd, args, [&](bool ok, std::string body) {
    if (!ok) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(cmd.size()), cmd.data(), body.c_str());
      std::abort();
    }
    out = std::move(body);
  });
  return out;
}

// Pins a few conversations, as a user would have, from the newest 1,000.
void pin_some(const CommandDispatcher& dispatcher) {
  const auto listed =
      nlohmann::json::parse(run(dispatcher, "list_conversations", R"({"payload": {"limit": 1000}})"));
  for (size_t i = 0; i < listed.size(); i += 50) {
    nlohmann::json args = {{"payload", {{"conversationId", listed[i]["id"]}, {"pinned", true}}}};
    run(dispatcher, "update_curation", args.dump());
  }
}

// Points home, agent and configuration folders into `root`, so the probes
// read nothing of the user's, and the store of quorvel-invoke to its data
// folder.
void use_private_folders(const std::filesystem::path& root) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "CURSOR_HOME", "WORKBUDDY_HOME",
                           "ANTIGRAVITY_HOME", "DSH_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    ::setenv(name, (root / name).c_str(), 1);
  }
  ::setenv("QUORVEL_DATA_DIR", (root / "data").c_str(), 1);
}

StartupSystem startup_system(const std::filesystem::path& root) {
  StartupSystem system = StartupSystem::real(kWindowLockWait);
  const auto db_path = root / "data" / kDbFileName;
  system.data_dir = [root]() -> Result<std::filesystem::path> { return root / "data"; };
  system.db_path = [db_path]() -> Result<std::filesystem::path> { return db_path; };
  return system;
}

std::unique_ptr<AppState> start(const std::filesystem::path& root) {
  auto state = start_desktop(startup_system(root));
  if (!state) {
    std::fputs(state.error().report().c_str(), stderr);
    std::abort();
  }
  return std::move(*state);
}

// The benchmark's folder with the filled store (a few conversations pinned,
// as a user would have), built on first use and closed again: the fresh
// process cases run with no other connection open, as a user's command
// line call does.
const TempDir& store_folder() {
  static TempDir dir = [] {
    auto made = TempDir::create("quorvel-desktop-bench-");
    check(made, "temporary directory");
    use_private_folders(made->path());
    fill_store(made->path() / "data" / kDbFileName);
    auto state = start(made->path());
    pin_some(CommandDispatcher(*state));
    return std::move(*made);
  }();
  return dir;
}

// The state and the dispatcher on that store, built on first use.
struct Desktop {
  std::unique_ptr<AppState> state;
  std::unique_ptr<CommandDispatcher> dispatcher;
};

Desktop& desktop() {
  static Desktop d = [] {
    Desktop made{start(store_folder().path()), {}};
    made.dispatcher = std::make_unique<CommandDispatcher>(*made.state);
    return made;
  }();
  return d;
}

// Dispatches `cmd` once per iteration, timing each call to its answer, and
// reports p50, p95 and the answer's size.
void time_command(benchmark::State& state, std::string_view cmd, std::string_view args) {
  const CommandDispatcher& dispatcher = *desktop().dispatcher;
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string body = run(dispatcher, cmd, args);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
    bytes = body.size();
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["conversations"] = kConversations;
}

// One `quorvel-invoke -` process of this build.
class InvokeProcess : public bench::InvokeProcess {
 public:
  InvokeProcess() : bench::InvokeProcess(QUORVEL_INVOKE_BINARY) {}
};

void report_ms(benchmark::State& state, const std::vector<double>& ms, double target_ms) {
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["target_p50_ms"] = target_ms;
  state.counters["conversations"] = kConversations;
}

struct InvokeCase {
  const char* label;
  const char* search;  // null: the list
  double target_p50_ms;
};

constexpr InvokeCase kInvokeCases[] = {
    {"common word (error)", "error", 20},
    {"miss", "xylograph", 10},
    {"two characters (数据)", "数据", 60},
    {"list", nullptr, 5},
};

// The request arguments of the desktop list searching `text`.
nlohmann::json list_payload(const char* text) {
  nlohmann::json payload = {{"sourceId", nullptr}, {"pinnedOnly", false},
                            {"favoritedOnly", false}, {"limit", 150}};
  payload["search"] = text ? nlohmann::json(text) : nlohmann::json(nullptr);
  return nlohmann::json{{"payload", payload}};
}

// Runs `quorvel-invoke` with `args` to its exit and returns the seconds from
// spawn to exit; its output is read and dropped.
double run_invoke_process(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUORVEL_INVOKE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = Clock::now();
  bench::PipedChild child(std::move(argv));
  char buf[65536];
  while (::read(child.output(), buf, sizeof buf) > 0) {
  }
  child.wait();
  return bench::seconds_since(start);
}

void BM_InvokeFreshProcess(benchmark::State& state) {
  const InvokeCase& c = kInvokeCases[state.range(0)];
  store_folder();
  const std::vector<std::string> args = {"list_conversations", list_payload(c.search).dump()};
  std::vector<double> ms;
  for (auto _ : state) {
    const double s = run_invoke_process(args);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  report_ms(state, ms, c.target_p50_ms);
  state.SetLabel(c.label);
}

void BM_InvokeFreshProcessStart(benchmark::State& state) {
  store_folder();
  std::vector<double> ms;
  for (auto _ : state) {
    // An unknown command: start-up done, no command run.
    const double s = run_invoke_process({"no_such_command"});
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["conversations"] = kConversations;
}
// These run first, before any benchmark here opens the store.
BENCHMARK(BM_InvokeFreshProcessStart)->Iterations(20)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InvokeFreshProcess)->DenseRange(0, 3)->Iterations(20)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// p50 of 5 runs of the substring statement for `text` on the benchmark's
// store, through a connection of its own, closed again.
double statement_p50_ms(const std::string& text, size_t* rows) {
  auto db = QuorvelDb::open_read_write(store_folder().path() / "data" / kDbFileName);
  check(db, "open");
  const std::vector<std::string> tokens = bench::words_of(text);
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    *rows = bench::substring_statement_rows(db->conn(), tokens);
    ms.push_back(bench::seconds_since(start) * 1000);
  }
  return percentile(ms, 0.5);
}

void report_many_words(benchmark::State& state, const bench::ManyWordText& c,
                       const std::vector<double>& ms) {
  size_t statement_rows = 0;
  const double statement = statement_p50_ms(c.text, &statement_rows);
  report_ms(state, ms, std::max(statement, 100.0));
  state.counters["statement_p50_ms"] = statement;
  state.counters["statement_results"] = static_cast<double>(statement_rows);
  state.SetLabel(c.label);
}

// The number of conversations in an answer of the list.
size_t listed_count(const std::string& answer) {
  return nlohmann::json::parse(answer)["value"].size();
}

void BM_ManyWordInvokeFreshProcess(benchmark::State& state) {
  const bench::ManyWordText& c = bench::many_word_texts()[state.range(0)];
  store_folder();
  const std::vector<std::string> args = {"list_conversations",
                                         list_payload(c.text.c_str()).dump()};
  std::vector<double> ms;
  for (auto _ : state) {
    const double s = run_invoke_process(args);
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  report_many_words(state, c, ms);
}
BENCHMARK(BM_ManyWordInvokeFreshProcess)->DenseRange(0, 3)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_FirstBootstrapFreshProcess(benchmark::State& state) {
  desktop();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    InvokeProcess invoke;
    state.ResumeTiming();
    const auto start = Clock::now();
    invoke.must_call(R"({"cmd":"get_bootstrap_state"})");
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  report_ms(state, ms, 30);
}
BENCHMARK(BM_FirstBootstrapFreshProcess)->Iterations(10)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Invoke(benchmark::State& state) {
  const InvokeCase& c = kInvokeCases[state.range(0)];
  desktop();
  InvokeProcess invoke;
  const std::string request =
      nlohmann::json{{"cmd", "list_conversations"}, {"args", list_payload(c.search)}}.dump();
  invoke.must_call(request);  // the first call warms the process, as the page's first list does
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    invoke.must_call(request);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  report_ms(state, ms, c.target_p50_ms);
  state.SetLabel(c.label);
}
BENCHMARK(BM_Invoke)->DenseRange(0, 3)->Iterations(20)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ManyWordInvoke(benchmark::State& state) {
  const bench::ManyWordText& c = bench::many_word_texts()[state.range(0)];
  desktop();
  InvokeProcess invoke;
  const std::string request =
      nlohmann::json{{"cmd", "list_conversations"}, {"args", list_payload(c.text.c_str())}}.dump();
  invoke.must_call(request);  // the first call warms the process, as in BM_Invoke
  std::vector<double> ms;
  std::string answer;
  for (auto _ : state) {
    const auto start = Clock::now();
    answer = invoke.must_call(request);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    ms.push_back(s * 1000);
  }
  report_many_words(state, c, ms);
  state.counters["results"] = static_cast<double>(listed_count(answer));
}
BENCHMARK(BM_ManyWordInvoke)->DenseRange(0, 3)->Iterations(5)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GetBootstrapState(benchmark::State& state) {
  time_command(state, "get_bootstrap_state", "{}");
}
BENCHMARK(BM_GetBootstrapState)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ListConversations(benchmark::State& state) {
  time_command(state, "list_conversations",
               R"({"payload": {"sourceId": null, "search": null, "pinnedOnly": false,)"
               R"( "favoritedOnly": false, "limit": 150}})");
}
BENCHMARK(BM_ListConversations)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
