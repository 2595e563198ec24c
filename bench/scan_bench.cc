// Scanning a realistic home folder of the six local agents (figures, not
// pass/fail tests). The home is generated once (bench/corpus.h: about 10,000
// session files, over 500 MB of JSON lines, a few files over 100 MB) into a
// temporary folder that is removed at exit. Scans run `quorvel-scan` as a
// child process, as `make run` does, so the wall time includes opening the
// store and the peak memory is the scan's own (its high-water mark, read from
// /proc while it runs).
//
//   FullScan       every file into a new store (in two rounds of a scan and
//                  the floor; the round of the smaller ratio counts): wall
//                  time, MB/s of JSON lines and of kept message text, the
//                  child's peak memory (the higher of the two; target <= 200
//                  MB), and the ratio to the store's floor (target <= 1.5;
//                  `ratio_cpu` compares CPU time, steadier on a busy machine;
//                  `ratio_round1` and `ratio_round2` each round's). The floor
//                  writes the rows the scan writes (the conversation, its
//                  messages with raw and redacted texts, its full-text row,
//                  the file's stamp) with bare prepared
//                  statements into a new store of the same schema, in batches
//                  like the scan's (100 files or 250 ms), texts parsed and
//                  redacted beforehand. The split of the scan's time is
//                  measured in-process by phase: walk and stamps (an
//                  unchanged scan), parse (read, hash, JSON; cleaning
//                  excluded), clean and redact, the floor. Also the distinct
//                  trigrams in the first 8 MB of kept message text (target
//                  >= 40,000, as real code and prose).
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

#include "bare_writes.h"
#include "base/files.h"
#include "bench_util.h"
#include "corpus.h"
#include "redact/redact.h"
#include "scan_tool.h"
#include "sources/dsh_zstd.h"
#include "sources/jsonl.h"
#include "sources/source_import.h"
#include "sources/source_scan.h"
#include "store/db.h"
#include "store/ids.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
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
  size_t trigrams = 0;  // distinct, in the first 8 MB of kept message text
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

// The store's floor: the scan's rows by bare prepared statements, batched as
// the scan batches, timed alone.
class StoreFloor {
 public:
  StoreFloor() {
    auto dir = TempDir::create("quorvel-scan-floor-");
    if (!dir) die(dir.error().full());
    dir_.emplace(std::move(*dir));
    auto db = QuorvelDb::open_read_write(dir_->path() / "quorvel.db");
    if (!db) die(db.error().full());
    db_.emplace(std::move(*db));
    timed([&] { db_->set_checkpoint_pages(sources::kScanCheckpointPages); });
  }

  // Stores one file's conversations, `redacted[i][j]` the redaction of
  // message j of conversation i.
  void add_file(const SourceFileStamp& stamp, const std::vector<IngestConversation>& conversations,
                const std::vector<std::vector<redact::Redaction>>& redacted) {
    timed([&] {
      if (!conn().in_transaction()) {
        bench::must(conn().exec("BEGIN IMMEDIATE"), "begin");
        batch_files_ = 0;
        batch_start_ = Clock::now();
      }
      for (size_t i = 0; i < conversations.size(); ++i) {
        bench::write_bare_conversation(conn(), conversations[i], redacted[i]);
      }
      auto stmt = bench::must(conn().cached("INSERT INTO source_files VALUES (?,?,?,?,?,?,?)"),
                              "stamp");
      stmt.bind(1, stamp.source_id.as_str()).bind(2, stamp.source_path).bind(3, stamp.mtime_ms)
          .bind(4, stamp.size_bytes).bind(5, stamp.content_blake3).bind(6, stamp.meta_hash)
          .bind(7, int64_t{1});
      bench::must(stmt.run(), "stamp");
      if (++batch_files_ >= 100 || seconds_since(batch_start_) >= 0.25) {
        bench::must(conn().exec("COMMIT"), "commit");
      }
    });
  }

  void finish() {
    timed([&] {
      if (conn().in_transaction()) bench::must(conn().exec("COMMIT"), "commit");
      db_->checkpoint_log();
    });
  }

  double seconds() const { return seconds_; }
  double cpu_seconds() const { return cpu_; }

 private:
  sql::Connection& conn() { return db_->conn(); }

  template <typename F>
  void timed(F&& f) {
    const auto start = Clock::now();
    const double cpu = thread_cpu_seconds();
    f();
    seconds_ += seconds_since(start);
    cpu_ += thread_cpu_seconds() - cpu;
  }

  std::optional<TempDir> dir_;
  std::optional<QuorvelDb> db_;
  size_t batch_files_ = 0;
  Clock::time_point batch_start_;
  double seconds_ = 0, cpu_ = 0;
};

// Parses, cleans and redacts every file as a scan does, then writes its rows
// through the floor.
Phases measure_phases() {
  StoreFloor floor;
  const SessionMap no_index;
  constexpr size_t kTrigramSample = 8u << 20;
  std::string sample;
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
    std::vector<std::vector<redact::Redaction>> redacted(conversations.size());
    for (size_t i = 0; i < conversations.size(); ++i) {
      for (const auto& m : conversations[i].messages) {
        p.text_bytes += m.text.size();
        redacted[i].push_back(redact::redact_with_count(m.text));
      }
    }
    p.redact += seconds_since(start);
    for (const auto& c : conversations) {
      for (const auto& m : c.messages) {
        if (sample.size() < kTrigramSample) sample += m.text.substr(0, kTrigramSample - sample.size());
      }
    }

    floor.add_file(SourceFileStamp{source, path.string(), mtime_ms, size, *hash, "m"},
                   conversations, redacted);
    p.conversations += conversations.size();
  }
  floor.finish();
  p.store = floor.seconds();
  p.store_cpu = floor.cpu_seconds();
  p.parse -= p.clean;
  p.trigrams = bench::distinct_trigrams(sample);
  return p;
}

// Benchmarks ------------------------------------------------------------------

void report_corpus(benchmark::State& state) {
  const auto& s = corpus().stats;
  state.counters["files"] = static_cast<double>(s.files);
  state.counters["jsonl_MB"] = static_cast<double>(s.jsonl_bytes) / kMB;
}

// The scan and its floor run in rounds, one right after the other so that
// both see the same machine, and the round with the smaller ratio counts: on
// a shared machine a slow minute in one round would otherwise move the
// figure. The peak memory is the highest of all scans'.
constexpr int kFullScanRounds = 2;

void BM_FullScan(benchmark::State& state) {
  Corpus& c = corpus();
  ToolRun full, unchanged;
  Phases p;
  double peak_mb = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int round = 0; round < kFullScanRounds; ++round) {
      fs::remove_all(scanned_store().parent_path());
      const ToolRun scan = run_scan(scanned_store(), true);
      const Phases phases = measure_phases();
      peak_mb = std::max(peak_mb, scan.peak_mb);
      ratios.push_back(scan.wall_s / phases.store);
      if (round == 0 || ratios.back() < full.wall_s / p.store) {
        full = scan;
        p = phases;
      }
    }
    unchanged = run_scan(scanned_store(), false);
    state.SetIterationTime(full.wall_s);
  }
  for (size_t i = 0; i < ratios.size(); ++i) {
    state.counters[fmt::format("ratio_round{}", i + 1)] = ratios[i];
  }
  const double jsonl_mb = static_cast<double>(c.stats.jsonl_bytes) / kMB;
  report_corpus(state);
  state.counters["generate_s"] = c.generate_s;
  state.counters["max_line_MB"] = static_cast<double>(c.stats.max_line_bytes) / kMB;
  state.counters["conversations"] = static_cast<double>(full.added);
  state.counters["jsonl_MB/s"] = jsonl_mb / full.wall_s;
  state.counters["text_MB"] = static_cast<double>(p.text_bytes) / kMB;
  state.counters["text_MB/s"] = static_cast<double>(p.text_bytes) / kMB / full.wall_s;
  state.counters["peak_MB"] = peak_mb;
  state.counters["peak_MB_target"] = 200;
  state.counters["floor_s"] = p.store;
  state.counters["ratio"] = full.wall_s / p.store;
  state.counters["ratio_cpu"] = full.cpu_s / p.store_cpu;
  state.counters["ratio_target"] = 1.5;
  state.counters["walk_stamp%"] = 100 * unchanged.wall_s / full.wall_s;
  state.counters["parse%"] = 100 * p.parse / full.wall_s;
  state.counters["clean_redact%"] = 100 * (p.clean + p.redact) / full.wall_s;
  state.counters["floor%"] = 100 * p.store / full.wall_s;
  state.counters["trigrams_8MB"] = static_cast<double>(p.trigrams);
  state.counters["trigrams_8MB_target"] = 40000;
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
  state.counters["s_per_10k_target"] = 1;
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
