// Scanning a realistic home folder of the six local agents (figures, not
// pass/fail tests). The home is generated once (bench/corpus.h: about 10,000
// session files, over 500 MB of JSON lines, a few files over 100 MB) into a
// temporary folder that is removed at exit. Scans run `quorvel-scan` as a
// child process, as `make run` does, so the wall time includes opening the
// store and the peak memory is the scan's own (its high-water mark, read from
// /proc while it runs).
//
//   FullScan       every file into a new store: wall time, MB/s of JSON lines
//                  and of kept message text, the child's peak memory (target
//                  <= 200 MB), and the ratio to the store-only baseline: the
//                  same conversations, parsed beforehand, fed to `import_file`
//                  into a new store (target <= 1.5; `ratio_cpu` compares CPU
//                  time, steadier on a busy machine). The split of the scan's
//                  time is measured in-process by phase: walk and stamps (an
//                  unchanged scan), parse (read, hash, JSON; cleaning
//                  excluded), clean and redact, store and index (the baseline
//                  without its redaction).
//   UnchangedScan  a second scan with nothing changed (target <= 1 s for
//                  10,000 files, <= 10 times a bare stat walk of the tree).
//   TouchedScan    a scan after 1% of the files got a new modification time.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "corpus.h"
#include "db.h"
#include "dsh_zstd.h"
#include "files.h"
#include "jsonl.h"
#include "redact.h"
#include "scan_tool.h"
#include "source_import.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr double kMB = 1 << 20;

using bench::die;
using bench::ToolRun;
using bench::median;
using bench::seconds_since;
using bench::thread_cpu_seconds;

// The generated home ----------------------------------------------------------

struct Corpus {
  TempDir dir;
  bench::AgentHomeStats stats;
  double generate_s = 0;

  fs::path home() const { return dir.path() / "home"; }
};

Corpus& corpus() {
  static Corpus c = [] {
    auto dir = TempDir::create("quorvel-scan-bench-");
    if (!dir) die(dir.error().full());
    Corpus out{std::move(*dir), {}, 0};
    auto start = Clock::now();
    out.stats = bench::write_agent_home(out.home(), bench::AgentHomeOptions{.seed = 42});
    out.generate_s = seconds_since(start);
    bench::scan_home(out.home());
    return out;
  }();
  return c;
}

ToolRun run_scan(const fs::path& db, bool enable_all) {
  return bench::run_scan(db, enable_all, corpus().dir.path() / "report.json");
}

// The store the full scan fills; the later scans reuse it.
fs::path scanned_store() { return corpus().dir.path() / "store" / "quorvel.db"; }

// A bare walk: every entry of the tree with one fstatat each ------------------

size_t stat_walk(int dir_fd) {
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) die("fdopendir");
  size_t files = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) files += stat_walk(sub);
    } else {
      ++files;
    }
  }
  ::closedir(dir);
  return files;
}

double time_stat_walk() {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    int fd = ::open(corpus().home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    benchmark::DoNotOptimize(stat_walk(fd));
    times.push_back(seconds_since(start));
  }
  return median(times);
}

// The phases of a scan, in-process --------------------------------------------

struct Phases {
  double parse = 0, clean = 0, redact = 0, store = 0, store_cpu = 0;
  uint64_t text_bytes = 0, conversations = 0;
};

SourceId source_of(const fs::path& rel) {
  const std::string top = rel.begin()->string();
  if (top == ".codex") return SourceId::kCodex;
  if (top == ".claude") return SourceId::kClaudeCode;
  if (top == ".cursor") return SourceId::kCursor;
  if (top == ".workbuddy") return SourceId::kWorkbuddy;
  if (top == ".dsh") return SourceId::kDeepseekHarness;
  return SourceId::kAntigravity;
}

// Parses every file as a scan does, then feeds its conversations to
// `import_file` of a new store: the store-only baseline.
Phases measure_phases() {
  auto dir = TempDir::create("quorvel-scan-baseline-");
  if (!dir) die(dir.error().full());
  auto db = QuorvelDb::open_read_write(dir->path() / "quorvel.db");
  if (!db) die(db.error().full());
  const sources::SessionMap no_index;
  Phases p;
  for (const fs::path& rel : corpus().stats.taken) {
    const SourceId source = source_of(rel);
    const fs::path path = corpus().home() / rel;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) die("open " + path.string());
    const int64_t mtime_ms = static_cast<int64_t>(st.st_mtime) * 1000;
    const int64_t size = st.st_size;
    std::string fallback = source == SourceId::kAntigravity
                               ? rel.parent_path().parent_path().parent_path().filename().string()
                               : rel.stem().string();

    auto start = Clock::now();
    sources::DigestReader reader(fd.get());
    std::vector<IngestConversation> conversations;
    if (source == SourceId::kDeepseekHarness) {
      auto parsed = sources::parse_dsh_zstd_file(reader, path.string(),
                                                 sources::dsh_folder_id(rel, fallback), mtime_ms,
                                                 size);
      if (!parsed) die(parsed.error().full());
      if (*parsed) conversations.push_back(std::move(**parsed));
    } else {
      auto parsed = sources::parse_jsonl(&reader, source, path.string(), fallback, mtime_ms, size,
                                         no_index);
      if (!parsed) die(parsed.error().full());
      conversations = std::move(*parsed);
    }
    auto hash = reader.finish();
    if (!hash) die(hash.error().full());
    p.parse += seconds_since(start);

    // Cleaning ran inside the parse; cleaning the kept texts again costs
    // about the same and is taken out of the parse share.
    start = Clock::now();
    for (const auto& c : conversations) {
      for (const auto& m : c.messages) benchmark::DoNotOptimize(redact::clean_text(m.text));
    }
    p.clean += seconds_since(start);
    start = Clock::now();
    for (const auto& c : conversations) {
      for (const auto& m : c.messages) {
        p.text_bytes += m.text.size();
        benchmark::DoNotOptimize(redact::redact_with_count(m.text));
      }
    }
    p.redact += seconds_since(start);

    start = Clock::now();
    const double cpu = thread_cpu_seconds();
    SourceFileStamp stamp{source, path.string(), mtime_ms, size, *hash, "m"};
    if (auto s = db->import_file(stamp, conversations, no_index); !s) die(s.error().full());
    p.store += seconds_since(start);
    p.store_cpu += thread_cpu_seconds() - cpu;
    p.conversations += conversations.size();
  }
  p.parse -= p.clean;
  return p;
}

// Benchmarks ------------------------------------------------------------------

void report_corpus(benchmark::State& state) {
  const auto& s = corpus().stats;
  state.counters["files"] = static_cast<double>(s.files);
  state.counters["jsonl_MB"] = static_cast<double>(s.jsonl_bytes) / kMB;
}

void BM_FullScan(benchmark::State& state) {
  Corpus& c = corpus();
  ToolRun full, unchanged;
  Phases p;
  for (auto _ : state) {
    fs::remove_all(scanned_store().parent_path());
    full = run_scan(scanned_store(), true);
    unchanged = run_scan(scanned_store(), false);
    p = measure_phases();
    state.SetIterationTime(full.wall_s);
  }
  const double jsonl_mb = static_cast<double>(c.stats.jsonl_bytes) / kMB;
  report_corpus(state);
  state.counters["generate_s"] = c.generate_s;
  state.counters["max_line_MB"] = static_cast<double>(c.stats.max_line_bytes) / kMB;
  state.counters["conversations"] = static_cast<double>(full.added);
  state.counters["jsonl_MB/s"] = jsonl_mb / full.wall_s;
  state.counters["text_MB"] = static_cast<double>(p.text_bytes) / kMB;
  state.counters["text_MB/s"] = static_cast<double>(p.text_bytes) / kMB / full.wall_s;
  state.counters["peak_MB"] = full.peak_mb;
  state.counters["store_only_s"] = p.store;
  state.counters["ratio"] = full.wall_s / p.store;
  state.counters["ratio_cpu"] = full.cpu_s / p.store_cpu;
  state.counters["walk_stamp%"] = 100 * unchanged.wall_s / full.wall_s;
  state.counters["parse%"] = 100 * p.parse / full.wall_s;
  state.counters["clean_redact%"] = 100 * (p.clean + p.redact) / full.wall_s;
  state.counters["store_index%"] = 100 * (p.store - p.redact) / full.wall_s;
  state.counters["warnings"] = static_cast<double>(full.warnings);
}
BENCHMARK(BM_FullScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UnchangedScan(benchmark::State& state) {
  std::vector<double> times;
  ToolRun run;
  for (auto _ : state) {
    run = run_scan(scanned_store(), false);
    times.push_back(run.wall_s);
    state.SetIterationTime(run.wall_s);
  }
  const double walk = time_stat_walk(), scan = median(times);
  report_corpus(state);
  state.counters["unchanged"] = static_cast<double>(run.unchanged);
  state.counters["s_per_10k_files"] = scan / static_cast<double>(run.unchanged) * 10000;
  state.counters["stat_walk_ms"] = walk * 1000;
  state.counters["x_stat_walk"] = scan / walk;
  state.counters["peak_MB"] = run.peak_mb;
}
BENCHMARK(BM_UnchangedScan)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TouchedScan(benchmark::State& state) {
  const auto& taken = corpus().stats.taken;
  ToolRun run;
  size_t touched = 0;
  int round = 0;
  for (auto _ : state) {
    const time_t when = 1'900'000'000 + ++round;
    touched = 0;
    for (size_t i = 0; i < taken.size(); i += 100) {
      struct timespec times[2] = {{when, 0}, {when, 0}};
      if (::utimensat(AT_FDCWD, (corpus().home() / taken[i]).c_str(), times, 0) != 0) die("touch");
      ++touched;
    }
    run = run_scan(scanned_store(), false);
    state.SetIterationTime(run.wall_s);
  }
  report_corpus(state);
  state.counters["touched"] = static_cast<double>(touched);
  state.counters["reimported"] = static_cast<double>(run.added);
  state.counters["unchanged"] = static_cast<double>(run.unchanged);
  state.counters["peak_MB"] = run.peak_mb;
}
BENCHMARK(BM_TouchedScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
