// Context server benchmarks (figures, not pass/fail tests), on a store of
// 10,000 conversations / about 200,000 messages built from the generated
// corpus, closed (checkpointed) before the runs.
//
//   Session   Whole-process time of one client session of quorvel-mcp:
//             start, initialize, one find_context, end of input, exit;
//             against copying the store files with cp in the same run.
//             Target: session p50 <= 1.5 * cp p50 + 30 ms. Also the
//             server's peak resident memory. Target: <= 64 MB.
//   Copy      QuorvelDb::open_read_only alone (the store copy), in-process.
//   Pack      read_context_pack at budget 2048 on the store copy, for a
//             conversation whose newest message has 1,000,000 characters
//             and for one whose newest has 10,000. Target: the same time
//             within noise (the read is windowed). `whole_ms` is what one
//             unwindowed read of the long message costs (read, redact).
//   PackSession  Whole-process get_context_pack session on the long
//             message, for the peak memory.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "bench_util.h"
#include "corpus.h"
#include "db.h"
#include "files.h"
#include "ids.h"
#include "redact.h"


namespace {

using namespace quorvel;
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
  TempDir dir;
  fs::path db;
  std::string long_id, short_id;
  size_t messages = 0;
  double build_s = 0;
};

Store build_store() {
  auto dir = TempDir::create("quorvel-bench-");
  check(dir, "temporary directory");
  Store s{std::move(*dir), {}, {}, {}};
  s.db = s.dir.path() / "quorvel.db";
  auto start = Clock::now();
  {
    auto db = QuorvelDb::open_read_write(s.db);
    check(db, "open");
    bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 11,
                                                    .paste_share = 0.0005,
                                                    .user_median_bytes = 60,
                                                    .assistant_median_bytes = 200});
    std::vector<IngestConversation> file;
    for (size_t i = 0; i < kConversations; ++i) {
      file.push_back(gen.conversation(source_for(i), i));
      s.messages += file.back().messages.size();
      if (file.size() == kConversationsPerFile || i + 1 == kConversations) {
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
      (std::string_view(name) == "long" ? s.long_id : s.short_id) =
          db::stable_conversation_id(c.source_id, c.external_id);
    }
  }
  s.build_s = std::chrono::duration<double>(Clock::now() - start).count();
  return s;
}

Store& store() {
  static Store s = build_store();
  return s;
}

uint64_t store_bytes() {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(store().dir.path())) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

// A server process and the lines it writes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) : child_(std::move(args)) {}

  void send(std::string_view text) { child_.send(text); }
  std::string read_line() {
    std::string line;
    char buf[65536];
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      ssize_t n = ::read(child_.output(), buf, sizeof buf);
      if (n <= 0) die("server closed its output");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // The peak resident set of the running child in MB (VmHWM: unlike the
  // rusage of a spawned child, it does not count the parent's memory
  // before the exec).
  double peak_mb() const { return static_cast<double>(bench::high_water_kb(child_.pid())) / 1024.0; }
  // Ends the input and waits for a clean exit.
  void finish() { child_.finish(); }

 private:
  bench::PipedChild child_;
  std::string pending_;
};

// One client session; returns the server's peak memory in MB.
double session(const std::string& call) {
  Child server({QUORVEL_MCP_BINARY, "--db", store().db.string(), "--client", "codex"});
  server.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  server.read_line();
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n" + call + "\n");
  std::string reply = server.read_line();
  if (reply.find("\"isError\"") != std::string::npos || reply.find("\"error\"") != std::string::npos) {
    die("tool call failed: " + reply.substr(0, 200));
  }
  // The copy is made, read and deleted by now; what is left is the exit.
  const double peak = server.peak_mb();
  server.finish();
  return peak;
}

const std::string kFindContext =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":"kerberos"}}})";

void BM_Session(benchmark::State& state) {
  const fs::path copy_dir = store().dir.path() / "cp-target";
  std::vector<double> session_ms, cp_ms;
  double peak_mb = 0;
  for (auto _ : state) {
    fs::create_directories(copy_dir);
    auto t = Clock::now();
    std::vector<std::string> cp = {"/bin/cp", store().db.string()};
    for (const char* suffix : {"-wal", "-shm"}) {
      if (fs::exists(store().db.string() + suffix)) cp.push_back(store().db.string() + suffix);
    }
    cp.push_back(copy_dir.string());
    Child(cp).finish();
    cp_ms.push_back(ms_since(t));
    fs::remove_all(copy_dir);

    t = Clock::now();
    peak_mb = std::max(peak_mb, session(kFindContext));
    session_ms.push_back(ms_since(t));
    state.SetIterationTime(session_ms.back() / 1000);
  }
  const double session_p50 = percentile(session_ms, 0.5), cp_p50 = percentile(cp_ms, 0.5);
  state.counters["store_MB"] = static_cast<double>(store_bytes()) / (1 << 20);
  state.counters["messages"] = static_cast<double>(store().messages);
  state.counters["session_p50_ms"] = session_p50;
  state.counters["cp_p50_ms"] = cp_p50;
  state.counters["target_ms"] = 1.5 * cp_p50 + 30;
  state.counters["peak_MB"] = peak_mb;
}
BENCHMARK(BM_Session)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// The store copy alone, in-process: QuorvelDb::open_read_only and release.
void BM_Copy(benchmark::State& state) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t = Clock::now();
    check(QuorvelDb::open_read_only(store().db), "open copy");
    ms.push_back(ms_since(t));
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
}
BENCHMARK(BM_Copy)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Pack(benchmark::State& state) {
  const bool long_one = state.range(0) == 1;
  const std::string& id = long_one ? store().long_id : store().short_id;
  auto db = QuorvelDb::open_read_only(store().db);
  check(db, "open copy");
  std::vector<double> ms;
  size_t chars = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto pack = db->read_context_pack(id, SourceId::kCodex, ReleaseLocale::kEn, 2048);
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
    peak_mb = std::max(peak_mb, session(call));
    ms.push_back(ms_since(t));
    state.SetIterationTime(ms.back() / 1000);
  }
  state.counters["session_p50_ms"] = percentile(ms, 0.5);
  state.counters["peak_MB"] = peak_mb;
}
BENCHMARK(BM_PackSession)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
