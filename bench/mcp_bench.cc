// Context server benchmarks (figures, not pass/fail tests), on a store of
// 10,000 conversations / about 200,000 messages built from the generated
// corpus, closed (checkpointed) before the runs. The stores are generated
// once and kept under the build folder (bench-data/), so later runs and
// measurements from outside reuse them.
//
//   Session   Whole-process time of one client session of quorvel-mcp:
//             start, initialize, one find_context, end of input, exit;
//             `cp` of the store files in the same run for scale.
//             Target: session p50 <= 40 ms. Also the server's peak
//             resident memory. Target: <= 64 MB.
//   SecondCall  The same find_context again in a running session, from
//             request to reply. Target: p50 <= 15 ms.
//   BigSession  The Session on a store above 1 GiB. Target: p50 within 2x
//             of Session's.
//   Open      QuorvelDb::open_read_only alone, in-process.
//   Pack      read_context_pack at budget 2048, for a conversation whose
//             newest message has 1,000,000 characters and for one whose
//             newest has 10,000. Target: the same time within noise (the
//             read is windowed). `whole_ms` is what one unwindowed read of
//             the long message costs (read, redact).
//   PackSession  Whole-process get_context_pack session on the long
//             message, for the peak memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/files.h"
#include "bench_util.h"
#include "corpus.h"
#include "handoff/pack.h"
#include "redact/redact.h"
#include "store/db.h"
#include "store/ids.h"


namespace {

using namespace quorvel;
using namespace quorvel::store;
using namespace quorvel::handoff;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kConversations = 10'000;
constexpr size_t kConversationsPerFile = 25;

using bench::check;
using bench::die;
using bench::percentile;

double ms_since(Clock::time_point t) { return bench::seconds_since(t) * 1000; }

SourceId source_for(size_t i) {
  static constexpr SourceId kMix[] = {SourceId::kCodex, SourceId::kClaudeCode, SourceId::kCursor,
                                      SourceId::kCodex, SourceId::kChatgpt, SourceId::kClaude};
  return kMix[i % std::size(kMix)];
}

// A conversation whose newest message has `chars` characters of prose.
IngestConversation long_conversation(const std::string& external_id, size_t chars) {
  bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 99});
  std::string text;
  while (text.size() < chars) text += gen.message(false) + "\n";
  // Clip to exactly `chars` characters (the prose mixes in Chinese).
  size_t n = 0, at = 0;
  while (at < text.size() && n < chars) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    ++n;
  }
  text.resize(at);
  IngestConversation c;
  c.source_id = SourceId::kClaudeCode;
  c.external_id = external_id;
  c.title = "Long paste " + external_id;
  c.first_message_at = 1'800'000'000'000;
  c.last_message_at = c.first_message_at + 2000;
  c.messages = {{"user", "Please review this log", c.first_message_at},
                {"assistant", "Reading it now.", c.first_message_at + 1000},
                {"user", std::move(text), c.last_message_at}};
  return c;
}

struct Store {
  fs::path dir, db;
  std::string long_id, short_id;
};

// Fills the store at `path` with `conversations` generated conversations in
// files of 25 and the two long-message conversations.
void fill_store(const fs::path& path, size_t conversations, const bench::CorpusOptions& options) {
  auto db = QuorvelDb::open_read_write(path);
  check(db, "open");
  bench::CorpusGenerator gen(options);
  std::vector<IngestConversation> file;
  for (size_t i = 0; i < conversations; ++i) {
    file.push_back(gen.conversation(source_for(i), i));
    if (file.size() == kConversationsPerFile || i + 1 == conversations) {
      const auto& last = file.back();
      SourceFileStamp stamp{last.source_id, last.source_path.value_or(last.external_id),
                            last.last_message_at, 1, "0", "0"};
      check(db->import_file(stamp, file, {}), "import");
      file.clear();
    }
  }
  for (auto [name, chars] : {std::pair{"long", 1'000'000}, std::pair{"short", 10'000}}) {
    IngestConversation c = long_conversation(name, chars);
    SourceFileStamp stamp{c.source_id, "/bench/" + c.external_id, 1, 1, "0", "0"};
    check(db->import_file(stamp, {c}, {}), "import long");
  }
}

// A generated store kept in the build folder (bench-data/`name`), so that
// later runs, and measurements of the programs from outside, reuse it. It
// is made in a folder of its own and renamed into place when complete: an
// interrupted run leaves nothing that looks finished. A change to what is
// generated takes a new name.
Store cached_store(const std::string& name, size_t conversations, const bench::CorpusOptions& options) {
  const fs::path data = fs::path(QUORVEL_MCP_BINARY).parent_path().parent_path() / "bench-data";
  Store s{data / name, data / name / "quorvel.db",
          stable_conversation_id(SourceId::kClaudeCode, "long"),
          stable_conversation_id(SourceId::kClaudeCode, "short")};
  if (!fs::exists(s.db)) {
    const fs::path partial = data / (name + ".partial");
    fs::remove_all(partial);
    fs::create_directories(partial);
    std::fprintf(stderr, "generating %s (once)\n", s.dir.c_str());
    fill_store(partial / "quorvel.db", conversations, options);
    fs::rename(partial, s.dir);
  }
  return s;
}

Store& store() {
  static Store s = cached_store("mcp-store-10k-v1", kConversations,
                                bench::CorpusOptions{.seed = 11, .paste_share = 0.0005,
                                                     .user_median_bytes = 60,
                                                     .assistant_median_bytes = 200});
  return s;
}

// Above 1 GiB: the default corpus, with its larger messages and pastes.
Store& big_store() {
  static Store s = cached_store("mcp-store-1gib-v2", 17'000, bench::CorpusOptions{.seed = 12});
  return s;
}

uint64_t store_bytes(const Store& s) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(s.dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// A server process and the lines it writes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) : child_(std::move(args)) {}

  void send(std::string_view text) { child_.send(text); }
  std::string read_line() { return child_.read_line(); }
  // The peak resident set of the running child in MB (VmHWM: unlike the
  // rusage of a spawned child, it does not count the parent's memory
  // before the exec).
  double peak_mb() const { return static_cast<double>(bench::high_water_kb(child_.pid())) / 1024.0; }
  // Ends the input and waits for a clean exit.
  void finish() { child_.finish(); }

 private:
  bench::PipedChild child_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string find_context(int id, std::string_view topic) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":")" +
         std::string(topic) + R"("}}})";
}

void expect_success(const std::string& reply) {
  if (reply.find("\"isError\"") != std::string::npos || reply.find("\"error\"") != std::string::npos) {
    die("tool call failed: " + reply.substr(0, 200));
  }
}

std::vector<std::string> server_args(const Store& s) {
  return {QUORVEL_MCP_BINARY, "--db", s.db.string(), "--client", "codex"};
}

void initialize(Child& server) {
  server.send(kInitialize);
  server.read_line();
}

// One client session; returns the server's peak memory in MB.
double session(const Store& s, const std::string& call) {
  Child server(server_args(s));
  initialize(server);
  server.send(call + "\n");
  expect_success(server.read_line());
  const double peak = server.peak_mb();
  server.finish();
  return peak;
}

// Session figures against `cp` of the same store.
void run_sessions(benchmark::State& state, const Store& s) {
  const fs::path copy_dir = s.dir.parent_path() / (s.dir.filename().string() + "-cp");
  std::vector<double> session_ms, cp_ms;
  double peak_mb = 0;
  for (auto _ : state) {
    fs::create_directories(copy_dir);
    auto t = Clock::now();
    std::vector<std::string> cp = {"/bin/cp", s.db.string()};
    for (const char* suffix : {"-wal", "-shm"}) {
      if (fs::exists(s.db.string() + suffix)) cp.push_back(s.db.string() + suffix);
    }
    cp.push_back(copy_dir.string());
    Child(cp).finish();
    cp_ms.push_back(ms_since(t));
    fs::remove_all(copy_dir);

    t = Clock::now();
    peak_mb = std::max(peak_mb, session(s, find_context(2, "kerberos")));
    session_ms.push_back(ms_since(t));
    state.SetIterationTime(session_ms.back() / 1000);
  }
  state.counters["store_MB"] = static_cast<double>(store_bytes(s)) / (1 << 20);
  state.counters["session_p50_ms"] = percentile(session_ms, 0.5);
  state.counters["session_min_ms"] = percentile(session_ms, 0);
  state.counters["cp_p50_ms"] = percentile(cp_ms, 0.5);
  state.counters["peak_MB"] = peak_mb;
}

void BM_Session(benchmark::State& state) {
  run_sessions(state, store());
  auto db = QuorvelDb::open_read_only(store().db);
  check(db, "open read-only");
  state.counters["messages"] = static_cast<double>(db->conn().query_i64("SELECT count(*) FROM messages").value_or(0));
  state.counters["target_ms"] = 40;
}
BENCHMARK(BM_Session)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// Further calls in one running session, each from request to reply.
void BM_SecondCall(benchmark::State& state) {
  Child server(server_args(store()));
  initialize(server);
  server.send(find_context(2, "kerberos") + "\n");
  expect_success(server.read_line());
  std::vector<double> ms;
  int id = 3;
  for (auto _ : state) {
    auto t = Clock::now();
    server.send(find_context(id, "kerberos") + "\n");
    expect_success(server.read_line());
    ms.push_back(ms_since(t));
    state.SetIterationTime(ms.back() / 1000);
    ++id;
  }
  state.counters["call_p50_ms"] = percentile(ms, 0.5);
  state.counters["target_ms"] = 15;
  state.counters["peak_MB"] = server.peak_mb();
  server.finish();
}
BENCHMARK(BM_SecondCall)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// The 1 GiB store against the 10,000-conversation one, sessions taken in
// turns so that both see the same load.
void BM_BigSession(benchmark::State& state) {
  std::vector<double> big_ms, small_ms;
  double peak_mb = 0;
  const Store& big = big_store();
  const Store& small = store();
  for (auto _ : state) {
    auto t = Clock::now();
    peak_mb = std::max(peak_mb, session(big, find_context(2, "kerberos")));
    big_ms.push_back(ms_since(t));
    state.SetIterationTime(big_ms.back() / 1000);
    t = Clock::now();
    session(small, find_context(2, "kerberos"));
    small_ms.push_back(ms_since(t));
  }
  state.counters["store_MB"] = static_cast<double>(store_bytes(big)) / (1 << 20);
  state.counters["session_p50_ms"] = percentile(big_ms, 0.5);
  state.counters["vs_10k_x"] = percentile(big_ms, 0.5) / percentile(small_ms, 0.5);
  state.counters["target_x"] = 2;
  state.counters["peak_MB"] = peak_mb;
}
BENCHMARK(BM_BigSession)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// QuorvelDb::open_read_only and release, in-process.
void BM_Open(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t = Clock::now();
    check(QuorvelDb::open_read_only(store().db), "open read-only");
    ms.push_back(ms_since(t));
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
}
BENCHMARK(BM_Open)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Pack(benchmark::State& state) {
  const bool long_one = state.range(0) == 1;
  const std::string& id = long_one ? store().long_id : store().short_id;
  auto db = QuorvelDb::open_read_only(store().db);
  check(db, "open read-only");
  std::vector<double> ms;
  size_t chars = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto pack = pack::read_context_pack(*db, id, SourceId::kCodex, ReleaseLocale::kEn, 2048);
    ms.push_back(ms_since(t));
    check(pack, "read_context_pack");
    if (!*pack) die("pack not found");
    chars = (*pack)->size();
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["pack_bytes"] = static_cast<double>(chars);
  if (long_one) {
    // What reading the long message whole would cost.
    auto t = Clock::now();
    auto stmt = db->conn().prepare(
        "SELECT content_redacted FROM messages WHERE conversation_id=? ORDER BY seq DESC LIMIT 1");
    check(stmt, "whole read");
    stmt->bind(1, id);
    check(stmt->step(), "whole read");
    auto text = stmt->column_text(0);
    check(text, "whole read");
    benchmark::DoNotOptimize(redact::clip_chars(redact::redact(*text), 2049, true));
    state.counters["whole_ms"] = ms_since(t);
  }
  state.SetLabel(long_one ? "newest message 1,000,000 chars" : "newest message 10,000 chars");
}
BENCHMARK(BM_Pack)->Arg(0)->Arg(1)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PackSession(benchmark::State& state) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_context_pack","arguments":{"ids":[")" +
      store().long_id + R"("],"max_chars":2048}}})";
  std::vector<double> ms;
  double peak_mb = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    peak_mb = std::max(peak_mb, session(store(), call));
    ms.push_back(ms_since(t));
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["session_p50_ms"] = percentile(ms, 0.5);
  state.counters["peak_MB"] = peak_mb;
}
BENCHMARK(BM_PackSession)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
