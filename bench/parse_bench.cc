// Reading the agents' session files.
//
//   ParseJsonl/claude, /codex  parse_jsonl over 32 MB of Claude Code- and
//                              Codex-shaped lines held in memory (target:
//                              500 MB/s or more).
//   ParseAndHashFile           the import path of a changed 32 MB file: read
//                              from the page cache, parsed and hashed in one
//                              pass.
//   StampTest                  Scanner::import over 10,000 unchanged files:
//                              one status read and one store query each; the
//                              figure is the time per file.
//   PeakMemory                 parse_jsonl over a generated 120 MB file whose
//                              lines reach and pass 2 MiB; the counter is the
//                              growth of peak resident memory (target: flat,
//                              about 3 times the 2 MiB line limit at most).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/safe_open.h"
#include "sources/jsonl.h"
#include "sources/source_import.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using namespace quorvel::sources;

constexpr size_t kCorpusBytes = 32 << 20;

const char* const kWords[] = {
    "the", "scanner", "reads", "every", "session", "file", "once", "and", "keeps", "a",
    "stamp", "build", "fails", "on", "macOS", "with", "clang", "error:", "undefined", "symbol",
    "could", "you", "check", "why", "this", "test", "is", "flaky?", "我们", "修复了", "这个",
    "问题", "\"quoted\"", "path/to/src/main.cc:42", "\\n", "{", "}", "=>", "`code`", "\t",
};

std::string prose(std::mt19937& rng, size_t bytes) {
  std::string s;
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  while (s.size() < bytes) {
    s += kWords[pick(rng)];
    s += rng() % 12 == 0 ? "\n" : " ";
  }
  return s;
}

std::string output_blob(std::mt19937& rng, size_t bytes) {
  std::string s;
  while (s.size() < bytes) {
    s += fmt::format("-rw-r--r--  1 me  staff  {:6}  Mar  1 10:00 file_{:04}.cc\n", rng() % 100000,
                     rng() % 10000);
  }
  return s;
}

std::string iso_time(int i) { return fmt::format("2025-03-01T10:{:02}:{:02}.123Z", (i / 60) % 60, i % 60); }

std::string claude_line(std::mt19937& rng, int i) {
  json j = {{"parentUuid", "2f1c0e8d-4b21-4f53-9a55-7d3e9c1a0b6f"},
            {"isSidechain", false},
            {"userType", "external"},
            {"cwd", "/Users/me/work/app"},
            {"sessionId", "5f0c2a4e-8b1d-4c3e-9f7a-1d2e3f4a5b6c"},
            {"version", "1.0.51"},
            {"gitBranch", "main"},
            {"uuid", fmt::format("uuid-{}", i)},
            {"timestamp", iso_time(i)}};
  switch (rng() % 10) {
    case 0: case 1: case 2:
      j["type"] = "user";
      j["message"] = {{"role", "user"}, {"content", prose(rng, 200 + rng() % 1800)}};
      break;
    case 3: case 4: case 5:
      j["type"] = "assistant";
      j["message"] = {{"id", "msg_01"}, {"type", "message"}, {"role", "assistant"},
                      {"model", "claude-sonnet-4"},
                      {"content", json::array({{{"type", "text"}, {"text", prose(rng, 300 + rng() % 2000)}},
                                               {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "Bash"},
                                                {"input", {{"command", "ls -la src"}}}}})},
                      {"usage", {{"input_tokens", 4}, {"cache_read_input_tokens", 12345}, {"output_tokens", 321}}}};
      j["requestId"] = "req_011CQ";
      break;
    case 6: case 7: case 8:
      j["type"] = "user";
      j["message"] = {{"role", "user"},
                      {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_01"},
                                                {"content", output_blob(rng, 2000 + rng() % 18000)}}})}};
      j["toolUseResult"] = {{"stdout", "ok"}, {"stderr", ""}, {"interrupted", false}};
      break;
    default:
      j["type"] = "system";
      j["content"] = "Running hook PreToolUse:Bash...";
      j["isMeta"] = false;
      break;
  }
  return j.dump();
}

std::string codex_line(std::mt19937& rng, int i) {
  json payload;
  std::string type = "response_item";
  switch (rng() % 10) {
    case 0: case 1:
      payload = {{"type", "message"}, {"role", "user"},
                 {"content", json::array({{{"type", "input_text"}, {"text", prose(rng, 200 + rng() % 1500)}}})}};
      break;
    case 2: case 3:
      payload = {{"type", "message"}, {"role", "assistant"},
                 {"content", json::array({{{"type", "output_text"}, {"text", prose(rng, 300 + rng() % 2500)}}})}};
      break;
    case 4:
      payload = {{"type", "function_call"}, {"name", "shell"}, {"call_id", "call_abc"},
                 {"arguments", R"({"command":["bash","-lc","rg -n TODO src"],"workdir":"/work/alpha"})"}};
      break;
    case 5: case 6:
      payload = {{"type", "function_call_output"}, {"call_id", "call_abc"},
                 {"output", json({{"output", output_blob(rng, 2000 + rng() % 20000)},
                                  {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.4}}}}).dump()}};
      break;
    case 7:
      payload = {{"type", "reasoning"},
                 {"summary", json::array({{{"type", "summary_text"}, {"text", prose(rng, 200)}}})},
                 {"encrypted_content", std::string(1500 + rng() % 3000, 'A')}};
      break;
    case 8:
      type = "event_msg";
      payload = {{"type", "token_count"}, {"input_tokens", 12000}, {"output_tokens", 400}};
      break;
    default:
      type = "turn_context";
      payload = {{"cwd", "/work/alpha"}, {"approval_policy", "on-request"}, {"model", "gpt-5"}};
      break;
  }
  return json({{"timestamp", iso_time(i)}, {"type", type}, {"payload", payload}}).dump();
}

std::string corpus(SourceId source) {
  std::mt19937 rng(42);
  std::string out;
  if (source == SourceId::kCodex) {
    out += R"({"timestamp":"2025-03-01T10:00:00Z","type":"session_meta","payload":{"id":"sess","cwd":"/work/alpha"}})";
    out += '\n';
  }
  for (int i = 0; out.size() < kCorpusBytes; ++i) {
    out += source == SourceId::kCodex ? codex_line(rng, i) : claude_line(rng, i);
    out += '\n';
  }
  return out;
}

void ParseJsonl(benchmark::State& state, SourceId source) {
  const std::string data = corpus(source);
  const SessionMap sessions;
  size_t messages = 0;
  for (auto _ : state) {
    StringReader reader(data);
    auto all = parse_jsonl(&reader, source, "/bench/file.jsonl", "file", 0, 0, sessions);
    if (!all) state.SkipWithError(all.error().full().c_str());
    messages = 0;
    for (const auto& c : *all) messages += c.messages.size();
    benchmark::DoNotOptimize(all);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK_CAPTURE(ParseJsonl, claude, SourceId::kClaudeCode)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ParseJsonl, codex, SourceId::kCodex)->Unit(benchmark::kMillisecond);

void ParseAndHashFile(benchmark::State& state) {
  auto dir = TempDir::create("quorvel-bench-");
  const std::string data = corpus(SourceId::kClaudeCode);
  const fs::path path = dir->path() / "session.jsonl";
  std::ofstream(path, std::ios::binary) << data;
  const SessionMap sessions;
  for (auto _ : state) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    DigestReader reader(fd.get());
    auto all = parse_jsonl(&reader, SourceId::kClaudeCode, path.string(), "session", 0, 0, sessions);
    auto hash = reader.finish();
    if (!all || !hash) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(ParseAndHashFile)->Unit(benchmark::kMillisecond);

void StampTest(benchmark::State& state) {
  constexpr int kFiles = 10000;
  auto dir = TempDir::create("quorvel-bench-");
  const fs::path root = dir->path() / "root";
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    fs::path rel = fmt::format("projects/p{}/{:05}.jsonl", i % 50, i);
    fs::create_directories(root / rel.parent_path());
    std::ofstream(root / rel) << R"({"type":"progress","data":{"step":1}})" "\n";
    files.push_back(rel);
  }
  auto db = QuorvelDb::open_read_write(dir->path() / "quorvel.db");
  auto root_fd = open_directory(root);
  if (!db || !root_fd) {
    state.SkipWithError("setup failed");
    return;
  }
  ScanReport report;
  Scanner scanner{*db, SourceId::kClaudeCode, root, root_fd->get(), report, {}, {}, {}};
  // One full scan stores every file's stamp (no durability needed for that);
  // the measured scans find them unchanged.
  (void)db->conn().exec("PRAGMA synchronous=OFF");
  for (const auto& rel : files) (void)scanner.import(rel, rel.stem().string(), std::nullopt);
  (void)db->conn().exec("PRAGMA synchronous=NORMAL");
  report = ScanReport{};
  std::chrono::nanoseconds spent{0};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& rel : files) {
      if (!scanner.import(rel, rel.stem().string(), std::nullopt)) state.SkipWithError("import failed");
    }
    spent += std::chrono::steady_clock::now() - start;
  }
  const double checked = static_cast<double>(state.iterations() * kFiles);
  if (report.skipped_unchanged != checked) state.SkipWithError("files were read");
  state.SetItemsProcessed(static_cast<int64_t>(checked));
  state.counters["us_per_file"] = std::chrono::duration<double, std::micro>(spent).count() / checked;
}
BENCHMARK(StampTest)->Unit(benchmark::kMillisecond)->Iterations(3);

// A generated session file: normal records, tool results just under the line
// limit and records past it, served without holding the file in memory (the
// four kinds of line are built once, before any measurement).
class LargeSessionReader final : public ByteReader {
 public:
  explicit LargeSessionReader(size_t total) : left_(total) {
    lines_[0] = tool_result(kMaxLineBytes + kMaxLineBytes / 4);  // skipped, counted
    lines_[1] = tool_result(kMaxLineBytes - 64);                 // parsed
    lines_[2] = tool_result(4096);
    lines_[3] = R"({"type":"user","sessionId":"s","message":{"role":"user","content":"a short question"}})" "\n";
  }
  Result<size_t> read(char* buf, size_t len) override {
    size_t n = 0;
    while (n < len && left_ > 0) {
      const std::string& line = lines_[count_ % 4];
      size_t k = std::min({len - n, line.size() - pos_, left_});
      std::memcpy(buf + n, line.data() + pos_, k);
      pos_ += k;
      n += k;
      left_ -= k;
      if (pos_ == line.size()) {
        pos_ = 0;
        ++count_;
      }
    }
    return n;
  }

 private:
  static std::string tool_result(size_t size) {
    std::string_view head =
        R"({"type":"user","sessionId":"s","message":{"role":"user","content":[{"type":"tool_result","content":")";
    std::string_view tail = "\"}]}}\n";
    std::string line(head);
    line.append(size - head.size() - tail.size(), 'o');
    line.append(tail);
    return line;
  }

  std::string lines_[4];
  size_t left_;
  size_t count_ = 0;
  size_t pos_ = 0;
};

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long rss = -1, hwm = -1;
  while (in >> key) {
    if (key == "VmRSS:") in >> rss;
    if (key == "VmHWM:") in >> hwm;
  }
  return {rss, hwm};
}

void PeakMemory(benchmark::State& state) {
  constexpr size_t kFileBytes = 120 << 20;
  const SessionMap sessions;
  double growth_mib = 0;
  uint64_t oversized = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LargeSessionReader reader(kFileBytes);
    ::malloc_trim(0);  // freed memory no longer counts as resident
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
    const long before = rss_kib().first;
    state.ResumeTiming();
    auto all = parse_jsonl(&reader, SourceId::kClaudeCode, "/bench/big.jsonl", "big", 0, 0, sessions);
    if (!all || all->empty()) state.SkipWithError("parse failed");
    state.PauseTiming();
    const long peak = rss_kib().second;
    if (before < 0 || peak < 0) state.SkipWithError("no /proc/self/status");
    growth_mib = std::max(growth_mib, static_cast<double>(peak - before) / 1024.0);
    for (const auto& w : (*all)[0].warnings) {
      if (w.starts_with("omitted_oversized_records:")) oversized = std::stoull(w.substr(26));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_growth_MiB"] = growth_mib;
  state.counters["line_limit_MiB"] = static_cast<double>(kMaxLineBytes) / (1 << 20);
  state.counters["oversized_lines"] = static_cast<double>(oversized);
}
BENCHMARK(PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
