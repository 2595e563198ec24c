// Peak memory of `quorvel-scan` over one very large session file (figures,
// not pass/fail tests). The file is one Claude Code conversation of 100 MB
// of JSON lines, nearly all of it message text (prose, code, tool output
// pasted into the conversation), generated once into a temporary home that
// is removed at exit; the scan runs as a child process on a new store.
//
//   LargeSessionFile   the child's peak memory beside its target: 200 MB
//                      plus 2.5 times the file's size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "bench_util.h"
#include "corpus.h"
#include "scan_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::base;
using bench::die;

constexpr double kMB = 1 << 20;
constexpr size_t kFileBytes = 100 << 20;

struct LargeHome {
  TempDir dir;
  size_t file_bytes = 0;
  fs::path home() const { return dir.path() / "home"; }
};

// One line of the conversation: a user or assistant record of `text`.
std::string record_line(const std::string& session, size_t seq, bool user, std::string text) {
  nlohmann::json message = {{"role", user ? "user" : "assistant"}};
  if (user) {
    message["content"] = std::move(text);
  } else {
    message["content"] = nlohmann::json::array({{{"type", "text"}, {"text", std::move(text)}}});
  }
  nlohmann::json record = {{"type", user ? "user" : "assistant"},
                           {"sessionId", session},
                           {"uuid", "m-" + std::to_string(seq)},
                           {"cwd", "/Users/dev/work/monorepo"},
                           {"timestamp", 1'700'000'000'000 + static_cast<int64_t>(seq) * 1000},
                           {"message", std::move(message)}};
  return record.dump() + "\n";
}

// Messages drawn from the corpus's size law, with a large paste (a log or a
// file) every twentieth message, until the file holds `bytes`.
size_t write_session(const fs::path& path, size_t bytes) {
  bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 7});
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("create " + path.string());
  size_t written = 0;
  for (size_t seq = 0; written < bytes; ++seq) {
    const bool user = seq % 2 == 0;
    std::string text = seq % 20 == 19 ? gen.tool_text(64 * 1024 + gen.draw(192 * 1024))
                                      : gen.message(user);
    std::string line = record_line("big-session", seq, user, std::move(text));
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) die("write");
    written += line.size();
  }
  if (std::fclose(f) != 0) die("close");
  return written;
}

LargeHome& large_home() {
  static LargeHome h = [] {
    auto dir = TempDir::create("quorvel-scan-memory-bench-");
    if (!dir) die(dir.error().full());
    LargeHome out{std::move(*dir), 0};
    out.file_bytes =
        write_session(out.home() / ".claude/projects/-work-monorepo/big-session.jsonl", kFileBytes);
    bench::scan_home(out.home());
    return out;
  }();
  return h;
}

void BM_LargeSessionFile(benchmark::State& state) {
  LargeHome& h = large_home();
  const fs::path store = h.dir.path() / "store" / "quorvel.db";
  bench::ToolRun run;
  for (auto _ : state) {
    fs::remove_all(store.parent_path());
    run = bench::run_scan(store, true, h.dir.path() / "report.json");
    state.SetIterationTime(run.wall_s);
  }
  if (run.added != 1) die("the large session was not imported");
  // This benchmark holds little while the child runs: the rusage peak is
  // the scan's own, and sees spikes that sampling /proc can miss.
  const double peak_mb = std::max(run.peak_mb, run.rusage_peak_mb);
  const double file_mb = static_cast<double>(h.file_bytes) / kMB;
  const double target_mb = 200 + 2.5 * file_mb;
  state.counters["file_MB"] = file_mb;
  state.counters["peak_MB"] = peak_mb;
  state.counters["target_MB"] = target_mb;
  state.counters["within"] = peak_mb <= target_mb ? 1 : 0;
  state.counters["peak_x_file"] = peak_mb / file_mb;
}
BENCHMARK(BM_LargeSessionFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
