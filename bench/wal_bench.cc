// The write-ahead log while readers keep reading (figures, not pass/fail
// tests).
//
//   LogUnderReading  A store holding a Claude Code home of 600 sessions and
//                    two of about 35 MB (as scan_writers_bench's) is written
//                    and read at once for `kDuration`: `quorvel-scan` scans
//                    the home again and again, each time after a line was
//                    added to both large sessions and to every tenth other
//                    one; `quorvel-nmh` stores a web capture every 20 ms;
//                    and two readers read back to back: `list_conversations`
//                    requests to one `quorvel-invoke -` process, and
//                    `find_context` calls to one running `quorvel-mcp`.
//                    Then the writers stop and the readers go on. Figures:
//                    the largest size of the log file, sampled every 10 ms
//                    (`wal_max_MB`; target <= 4 times its 64 MiB limit,
//                    `wal_target_MB`), how long after the last write it was
//                    back under the limit with the readers still reading
//                    (`under_limit_after_s`; target <= 5; 99 when it was not
//                    within `kSettle`), the longest read of each reader
//                    (`list_max_s`, `context_max_s`), the longest and the
//                    mean capture (`capture_max_s`, `capture_mean_s`), and
//                    how much was done.
//   OneShotWritesBehindAnOldReader
//                    Two stores filled alike with generated conversations,
//                    one commit after another by one connection of the
//                    store; on one a reader keeps the snapshot it took
//                    before the fill in one open transaction, so the log
//                    grows to a few hundred megabytes (`log_MB`). Then on
//                    each store, five `quorvel-invoke create_task_thread`
//                    processes one after another (spawn to exit, p50 and
//                    the slowest: `held_ms`, `held_max_ms` beside
//                    `quiet_ms`; target: held_ms <= quiet_ms + 150), and
//                    five pairs of them, the second started 50 ms after
//                    the first (the second's spawn to exit, p50:
//                    `second_held_ms`, `second_quiet_ms`, same target).
//                    Then the reader ends and one more such process runs:
//                    the log's size after it (`log_after_reader_MB`;
//                    target <= 64).
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_writes.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "bench_util.h"
#include "child_programs.h"
#include "corpus.h"
#include "scan_tool.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::store;
using Clock = std::chrono::steady_clock;

using bench::die;
using bench::median;
using bench::must;
using bench::seconds_since;

constexpr auto kDuration = std::chrono::seconds(120);
constexpr auto kCapturePeriod = std::chrono::milliseconds(20);
constexpr auto kSample = std::chrono::milliseconds(10);
// How long the log may take to come back under its limit before the
// figure gives up.
constexpr auto kSettle = std::chrono::seconds(30);
constexpr double kLimitMB = 64;
constexpr double kMB = 1 << 20;

double file_mb(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<double>(st.st_size) / kMB : 0;
}

// Adds a blank line to the session files the next scan is to store again.
void change_sessions(const fs::path& home, const std::vector<fs::path>& sessions) {
  for (const fs::path& rel : sessions) {
    std::ofstream(home / rel, std::ios::app) << "\n";
  }
}

// The longest of a program's reads or writes, their count and total time.
struct Reads {
  double max_s = 0, total_s = 0;
  size_t count = 0;
  void add(double s) {
    max_s = std::max(max_s, s);
    total_s += s;
    ++count;
  }
};

// `list_conversations` requests to one `quorvel-invoke -`, back to back.
Reads list_back_to_back(const std::atomic<bool>& stop) {
  bench::InvokeProcess invoke(bench::build_program("quorvel-invoke").string());
  Reads reads;
  while (!stop) {
    const auto start = Clock::now();
    invoke.must_call(R"({"cmd":"list_conversations","args":{"payload":{}}})");
    reads.add(seconds_since(start));
  }
  return reads;
}

// `find_context` calls to one running context server, back to back.
Reads context_back_to_back(const std::atomic<bool>& stop, const fs::path& db) {
  bench::PipedChild server(
      {bench::build_program("quorvel-mcp").string(), "--db", db.string(), "--client", "codex"});
  server.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n");
  server.read_line();
  static constexpr const char* kTopics[] = {"kerberos", "deploy timeout", "migration", "capture"};
  Reads reads;
  for (int id = 2; !stop; ++id) {
    const auto start = Clock::now();
    server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                R"(,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":")" +
                kTopics[id % 4] + "\"}}}\n");
    const std::string reply = server.read_line();
    if (reply.find("\"isError\":true") != std::string::npos) die("find_context: " + reply.substr(0, 300));
    reads.add(seconds_since(start));
  }
  server.finish();
  return reads;
}

void BM_LogUnderReading(benchmark::State& state) {
  auto dir = must(base::TempDir::create("quorvel-wal-"), "temp dir");
  const fs::path home = dir.path() / "home", data = dir.path() / "data";
  const auto stats = bench::write_large_history(home);
  bench::scan_home(home);
  ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg-config").c_str(), 1);
  const fs::path store = data / kDbFileName, wal = store.string() + "-wal";
  {
    QuorvelDb db = must(QuorvelDb::open_read_write(store), "open");
    must(db.set_source_enabled(SourceId::kClaudeCode, true), "enable");
    must(db.set_source_enabled(SourceId::kChatgpt, true), "enable");
  }
  const fs::path report = dir.path() / "report.json";
  bench::run_scan(store, false, report);
  std::vector<fs::path> changed;
  for (size_t i = 0; i < stats.taken.size(); ++i) {
    if (i % 10 == 0 || fs::file_size(home / stats.taken[i]) > (1u << 20)) changed.push_back(stats.taken[i]);
  }

  double wal_max_mb = 0, settled_s = 99;
  size_t scans = 0;
  Reads list, context, captures;
  for (auto _ : state) {
    std::atomic<bool> stop_writers = false, stop_readers = false;
    std::atomic<int> writers_running = 2;
    std::thread scanner([&] {
      while (!stop_writers) {
        change_sessions(home, changed);
        bench::run_scan(store, false, report);
        ++scans;
      }
      --writers_running;
    });
    std::thread capturer([&] {
      bench::HostProcess host(bench::build_program("quorvel-nmh").string(), store);
      bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 3});
      auto next = Clock::now();
      while (!stop_writers) {
        const auto sent = Clock::now();
        host.send(bench::capture_frame(gen, captures.count));
        if (host.receive().find(R"("stored":true)") == std::string::npos) die("capture not stored");
        captures.add(seconds_since(sent));
        next = std::max(next + kCapturePeriod, Clock::now());
        std::this_thread::sleep_until(next);
      }
      host.end();
      --writers_running;
    });
    std::thread lister([&] { list = list_back_to_back(stop_readers); });
    std::thread searcher([&] { context = context_back_to_back(stop_readers, store); });

    auto sample = [&] { wal_max_mb = std::max(wal_max_mb, file_mb(wal)); };
    const auto start = Clock::now();
    while (Clock::now() - start < kDuration) {
      sample();
      std::this_thread::sleep_for(kSample);
    }
    stop_writers = true;
    // The scan under way ends its run meanwhile.
    while (writers_running > 0) {
      sample();
      std::this_thread::sleep_for(kSample);
    }
    scanner.join();
    capturer.join();
    const auto last_write = Clock::now();
    while (Clock::now() - last_write < kSettle) {
      sample();
      if (file_mb(wal) <= kLimitMB) {
        settled_s = seconds_since(last_write);
        break;
      }
      std::this_thread::sleep_for(kSample);
    }
    stop_readers = true;
    lister.join();
    searcher.join();
  }
  state.counters["wal_max_MB"] = wal_max_mb;
  state.counters["wal_target_MB"] = 4 * kLimitMB;
  state.counters["under_limit_after_s"] = settled_s;
  state.counters["store_MB"] = file_mb(store);
  state.counters["list_max_s"] = list.max_s;
  state.counters["context_max_s"] = context.max_s;
  state.counters["lists"] = static_cast<double>(list.count);
  state.counters["context_calls"] = static_cast<double>(context.count);
  state.counters["scans"] = static_cast<double>(scans);
  state.counters["captures"] = static_cast<double>(captures.count);
  state.counters["capture_max_s"] = captures.max_s;
  state.counters["capture_mean_s"] = captures.total_s / static_cast<double>(std::max<size_t>(captures.count, 1));
}
BENCHMARK(BM_LogUnderReading)->Iterations(1)->Unit(benchmark::kSecond);

// The fill of each store: `kFillCommits` commits of `kFillConversations`
// generated conversations each.
constexpr int kFillCommits = 40;
constexpr size_t kFillConversations = 60;
constexpr int kOneShotWrites = 5;
constexpr auto kSecondWriterAfter = std::chrono::milliseconds(50);

// A store made by `quorvel-invoke` (which then finds its start-up state
// stored), in the data folder `data`.
fs::path new_store(const fs::path& data) {
  ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
  bench::run_to_end({bench::build_program("quorvel-invoke").string(), "get_bootstrap_state"});
  return data / kDbFileName;
}

// Fills `store` through a connection of the store, which checkpoints after
// each commit as the programs do.
void fill(const fs::path& store) {
  QuorvelDb db = must(QuorvelDb::open_read_write(store), "open");
  bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 11});
  size_t index = 0;
  for (int commit = 0; commit < kFillCommits; ++commit) {
    must(db.conn().exec("BEGIN IMMEDIATE"), "begin");
    for (size_t i = 0; i < kFillConversations; ++i) {
      const IngestConversation c = gen.conversation(SourceId::kClaudeCode, index++);
      std::vector<redact::Redaction> texts;
      for (const auto& m : c.messages) texts.push_back({m.text, 0});
      bench::write_bare_conversation(db.conn(), c, texts);
    }
    must(db.conn().exec("COMMIT"), "commit");
  }
}

// One `quorvel-invoke create_task_thread` process on the store its
// environment names: milliseconds from its spawn to its exit.
double one_shot_write_ms() {
  static const std::string invoke = bench::build_program("quorvel-invoke").string();
  const auto start = Clock::now();
  bench::run_to_end({invoke, "create_task_thread", R"({"title":"One-shot write"})"});
  return seconds_since(start) * 1000;
}

// The second of two one-shot writes, started `kSecondWriterAfter` after the
// first: milliseconds from its spawn to its exit.
double second_writer_ms() {
  std::thread first([] { one_shot_write_ms(); });
  std::this_thread::sleep_for(kSecondWriterAfter);
  const double second = one_shot_write_ms();
  first.join();
  return second;
}

struct OneShotFigures {
  std::vector<double> alone_ms, second_ms;
};

// The one-shot writes, alone and in pairs, on the store in `data`.
OneShotFigures one_shot_writes(const fs::path& data) {
  ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
  OneShotFigures f;
  for (int i = 0; i < kOneShotWrites; ++i) f.alone_ms.push_back(one_shot_write_ms());
  for (int i = 0; i < kOneShotWrites; ++i) f.second_ms.push_back(second_writer_ms());
  return f;
}

void BM_OneShotWritesBehindAnOldReader(benchmark::State& state) {
  auto dir = must(base::TempDir::create("quorvel-wal-"), "temp dir");
  bench::use_empty_home(dir.path());
  const fs::path quiet_data = dir.path() / "quiet", held_data = dir.path() / "held";
  const fs::path quiet = new_store(quiet_data), held = new_store(held_data);
  const fs::path held_log = held.string() + "-wal";

  double log_mb = 0, log_after_mb = 0;
  OneShotFigures quiet_figures, held_figures;
  for (auto _ : state) {
    fill(quiet);
    auto reader = must(base::sql::Connection::open(held.string(), SQLITE_OPEN_READONLY), "reader");
    must(reader.exec("BEGIN"), "begin");
    must(reader.query_i64("SELECT count(*) FROM conversations"), "read");
    fill(held);
    log_mb = file_mb(held_log);
    quiet_figures = one_shot_writes(quiet_data);
    held_figures = one_shot_writes(held_data);
    must(reader.exec("COMMIT"), "end the read");
    one_shot_write_ms();
    log_after_mb = file_mb(held_log);
  }
  auto slowest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  state.counters["log_MB"] = log_mb;
  state.counters["quiet_ms"] = median(quiet_figures.alone_ms);
  state.counters["held_ms"] = median(held_figures.alone_ms);
  state.counters["held_max_ms"] = slowest(held_figures.alone_ms);
  state.counters["second_quiet_ms"] = median(quiet_figures.second_ms);
  state.counters["second_held_ms"] = median(held_figures.second_ms);
  state.counters["second_held_max_ms"] = slowest(held_figures.second_ms);
  state.counters["log_after_reader_MB"] = log_after_mb;
  state.counters["log_target_MB"] = kLimitMB;
}
BENCHMARK(BM_OneShotWritesBehindAnOldReader)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
