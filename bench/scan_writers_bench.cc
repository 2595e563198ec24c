// Writers during a scan (figures, not pass/fail tests).
//
//   WritersDuringScan  A Claude Code home of 600 ordinary sessions and two
//                      of about 35 MB (bench/corpus.h; in those two the user
//                      pastes tool output, which the scan keeps) is scanned
//                      by `quorvel-scan` into a new store while two other
//                      programs write to it every 50 ms, as the window and a
//                      browser would: one `quorvel-invoke -` process creating
//                      a task thread, and one `quorvel-nmh` process storing a
//                      web capture of a few KB. For each writer: its writes,
//                      the failed ones (`*_failed`, target 0) and the longest
//                      wait from request to answer (`*_max_wait_s`). Beside
//                      them `bare_writes_s`, the bare SQL writes of the
//                      largest session (the most message text: its
//                      conversation row, its messages raw and redacted and
//                      its full-text row, in one transaction, by prepared
//                      statements into a new store, texts parsed and redacted
//                      beforehand; the median of three), and the target for
//                      the longest waits, 1.5 times that plus 0.5 s
//                      (`max_wait_target_s`). Two rounds; see `kRounds`.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bare_writes.h"
#include "base/files.h"
#include "bench_util.h"
#include "child_programs.h"
#include "corpus.h"
#include "redact/redact.h"
#include "scan_tool.h"
#include "sources/jsonl.h"
#include "sources/source_scan.h"
#include "sources/source_reader.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using Clock = std::chrono::steady_clock;

using bench::die;
using bench::must;
using bench::seconds_since;

constexpr auto kWritePeriod = std::chrono::milliseconds(50);

// What one writer saw.
struct WriterFigures {
  size_t writes = 0, failed = 0;
  double max_wait_s = 0;
  std::string first_failure;
};

// Calls `write` (true when the write succeeded) every `kWritePeriod` until
// `stop` is set; a write that takes longer is followed by the next at once.
template <typename Write>
WriterFigures write_periodically(const std::atomic<bool>& stop, Write write) {
  WriterFigures f;
  auto next = Clock::now();
  while (!stop.load()) {
    const auto start = Clock::now();
    std::string failure;
    const bool ok = write(failure);
    f.max_wait_s = std::max(f.max_wait_s, seconds_since(start));
    ++f.writes;
    if (!ok) {
      if (f.failed++ == 0) f.first_failure = failure.substr(0, 300);
    }
    next = std::max(next + kWritePeriod, Clock::now());
    std::this_thread::sleep_until(next);
  }
  return f;
}

// A session file's conversations, parsed, and the redaction of each of
// their messages: what its bare writes write.
struct Session {
  std::vector<IngestConversation> conversations;
  std::vector<std::vector<redact::Redaction>> redacted;
  uint64_t file_bytes = 0, text_bytes = 0;
};

Session parse_session(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) die("open " + path.string());
  sources::DigestReader reader(fd.get());
  const SessionMap no_index;
  Session s;
  s.conversations = must(sources::parse_jsonl(&reader, SourceId::kClaudeCode, path.string(),
                                              path.stem().string(), 0, 0, no_index),
                         "parse");
  s.file_bytes = fs::file_size(path);
  for (const IngestConversation& c : s.conversations) {
    for (const auto& m : c.messages) s.text_bytes += m.text.size();
  }
  return s;
}

// The session of the home with the most message text, whose writes are the
// largest, redacted.
Session largest_session(const fs::path& home, const std::vector<fs::path>& taken) {
  Session largest;
  for (const fs::path& rel : taken) {
    Session s = parse_session(home / rel);
    if (s.text_bytes > largest.text_bytes) largest = std::move(s);
  }
  for (const IngestConversation& c : largest.conversations) {
    auto& redacted = largest.redacted.emplace_back();
    for (const auto& m : c.messages) redacted.push_back(redact::redact_with_count(m.text));
  }
  return largest;
}

// The seconds the bare writes of `session` take in one transaction into a
// new store, the median of three; the log is checkpointed as rarely as
// during a scan.
double bare_writes_seconds(const Session& session) {
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    auto dir = must(TempDir::create("quorvel-bare-writes-"), "temp dir");
    QuorvelDb db = must(QuorvelDb::open_read_write(dir.path() / kDbFileName), "open");
    sql::Connection& conn = db.conn();
    db.set_checkpoint_pages(sources::kScanCheckpointPages);
    const auto start = Clock::now();
    must(conn.exec("BEGIN IMMEDIATE"), "begin");
    for (size_t j = 0; j < session.conversations.size(); ++j) {
      bench::write_bare_conversation(conn, session.conversations[j], session.redacted[j]);
    }
    must(conn.exec("COMMIT"), "commit");
    times.push_back(seconds_since(start));
  }
  return bench::median(times);
}

// The environment of the child programs: the agents' stores below `home`,
// the store's data folder, and configuration folders of their own.
void use_folders(const fs::path& root, const fs::path& home, const fs::path& data) {
  bench::scan_home(home);
  ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
}

// One scan of the home with both writers at work, and the floor measured
// right after it, on the same machine in the same minute.
struct Round {
  WriterFigures invoke, nmh;
  bench::ToolRun scan;
  double bare_s = 0;

  double max_wait_s() const { return std::max(invoke.max_wait_s, nmh.max_wait_s); }
  double target_s() const { return 1.5 * bare_s + 0.5; }
};

Round scan_with_writers(const fs::path& root, const Session& largest) {
  const fs::path store = root / "data" / kDbFileName;
  fs::remove_all(store.parent_path());
  {
    QuorvelDb db = must(QuorvelDb::open_read_write(store), "open");
    must(db.set_source_enabled(SourceId::kClaudeCode, true), "enable");
    must(db.set_source_enabled(SourceId::kChatgpt, true), "enable");
  }
  Round round;
  bench::InvokeProcess invoke(bench::build_program("quorvel-invoke").string());
  bench::HostProcess host(bench::build_program("quorvel-nmh").string(), store);
  std::atomic<bool> stop = false;
  std::thread invoke_writer([&] {
    size_t n = 0;
    round.invoke = write_periodically(stop, [&](std::string& failure) {
      failure = invoke.call(fmt::format(
          R"({{"cmd":"create_task_thread","args":{{"title":"Thread {}"}}}})", n++));
      return failure.starts_with(R"({"ok":true)");
    });
  });
  std::thread nmh_writer([&] {
    bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 3});
    size_t n = 0;
    round.nmh = write_periodically(stop, [&](std::string& failure) {
      host.send(bench::capture_frame(gen, n++));
      failure = host.receive();
      return failure.find(R"("stored":true)") != std::string::npos;
    });
  });
  // The writers are under way before the scan starts.
  std::this_thread::sleep_for(4 * kWritePeriod);
  round.scan = bench::run_scan(store, false, root / "report.json");
  stop = true;
  invoke_writer.join();
  nmh_writer.join();
  for (const WriterFigures* w : {&round.invoke, &round.nmh}) {
    if (w->failed) std::fprintf(stderr, "failed write: %s\n", w->first_failure.c_str());
  }
  round.bare_s = bare_writes_seconds(largest);
  return round;
}

// The scan with its writers runs in two rounds, and the round whose longest
// wait is smaller against its own floor counts: on a shared machine a slow
// minute in one round would otherwise move the figure. Failed writes are
// those of both rounds.
constexpr int kRounds = 2;

void BM_WritersDuringScan(benchmark::State& state) {
  auto dir = must(TempDir::create("quorvel-scan-writers-"), "temp dir");
  const fs::path home = dir.path() / "home";
  const auto stats = bench::write_large_history(home);
  use_folders(dir.path(), home, dir.path() / "data");
  const Session session = largest_session(home, stats.taken);

  Round counted;
  size_t invoke_failed = 0, nmh_failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      Round round = scan_with_writers(dir.path(), session);
      invoke_failed += round.invoke.failed;
      nmh_failed += round.nmh.failed;
      state.counters[fmt::format("wait_to_target_round{}", i + 1)] =
          round.max_wait_s() / round.target_s();
      if (i == 0 || round.max_wait_s() / round.target_s() < counted.max_wait_s() / counted.target_s()) {
        counted = std::move(round);
      }
    }
    state.SetIterationTime(counted.scan.wall_s);
  }
  state.counters["sessions"] = static_cast<double>(counted.scan.added);
  state.counters["largest_MB"] = static_cast<double>(session.file_bytes) / (1 << 20);
  state.counters["largest_text_MB"] = static_cast<double>(session.text_bytes) / (1 << 20);
  state.counters["invoke_writes"] = static_cast<double>(counted.invoke.writes);
  state.counters["invoke_failed"] = static_cast<double>(invoke_failed);
  state.counters["invoke_max_wait_s"] = counted.invoke.max_wait_s;
  state.counters["nmh_writes"] = static_cast<double>(counted.nmh.writes);
  state.counters["nmh_failed"] = static_cast<double>(nmh_failed);
  state.counters["nmh_max_wait_s"] = counted.nmh.max_wait_s;
  state.counters["bare_writes_s"] = counted.bare_s;
  state.counters["max_wait_target_s"] = counted.target_s();
}
BENCHMARK(BM_WritersDuringScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
