// Waiting for the write lock (figures, not pass/fail tests).
//
//   BehindAHeldLock  The benchmark holds the write lock of a store (BEGIN
//                    IMMEDIATE) while one `quorvel-invoke -` process creates
//                    a task thread in it and one `quorvel-nmh` process
//                    stores a web capture. On one store the lock is let go
//                    after 10 s: each program succeeds (`*_ok`, 1) and its
//                    processor seconds from start to exit are printed
//                    (`*_cpu_s`, from its rusage; target <= 0.2). On a
//                    second store, at the same time, the lock is held until
//                    both have given up: after how long from their start
//                    (`*_gave_up_s`, beside the programs' limit `limit_s`;
//                    target within 1 s of it) and their processor seconds
//                    meanwhile (`*_cpu_s_at_limit`). The programs run with
//                    their own limit, so this takes as long as the limit.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
using bench::must;
using bench::seconds_since;

constexpr auto kHeld = std::chrono::seconds(10);

// One program's write behind the lock.
struct Write {
  bool ok = false;
  double answered_s = 0;  // from its start
  double cpu_s = 0;       // from start to exit
  std::string answer;
};

// A store with web captures switched on, used once by quorvel-invoke (whose
// start-up then finds the sources' status stored), its write lock held by
// this process until `release`.
class HeldStore {
 public:
  explicit HeldStore(const fs::path& dir) : db_(dir / kDbFileName) {
    {
      QuorvelDb db = must(QuorvelDb::open_read_write(db_), "open");
      must(db.set_source_enabled(SourceId::kChatgpt, true), "enable");
    }
    ::setenv("QUORVEL_DATA_DIR", dir.c_str(), 1);
    bench::run_to_end({bench::build_program("quorvel-invoke").string(), "get_bootstrap_state"});
    holder_ = must(base::sql::Connection::open(db_.string(), SQLITE_OPEN_READWRITE), "holder");
    must(holder_.exec("BEGIN IMMEDIATE"), "hold the lock");
  }
  void release() { must(holder_.exec("COMMIT"), "let go"); }
  const fs::path& db() const { return db_; }

 private:
  fs::path db_;
  base::sql::Connection holder_;
};

// `quorvel-invoke -` on the store in `data_dir`, started now, creating a
// task thread.
class InvokeWrite {
 public:
  explicit InvokeWrite(const fs::path& data_dir)
      : start_(Clock::now()), child_(spawn(data_dir)) {}

  Write finish() {
    Write w;
    child_.send(R"({"cmd":"create_task_thread","args":{"title":"Behind a held lock"}})"
                "\n");
    w.answer = child_.read_line();
    w.answered_s = seconds_since(start_);
    w.ok = w.answer.starts_with(R"({"ok":true)");
    w.cpu_s = child_.wait_cpu_seconds();
    return w;
  }

 private:
  // The store folder reaches the child through its environment, which it
  // copies when it starts.
  static std::vector<std::string> spawn(const fs::path& data_dir) {
    ::setenv("QUORVEL_DATA_DIR", data_dir.c_str(), 1);
    return {bench::build_program("quorvel-invoke").string(), "-"};
  }

  Clock::time_point start_;
  bench::PipedChild child_;
};

// `quorvel-nmh` on `db`, started now, storing one web capture.
class HostWrite {
 public:
  explicit HostWrite(const fs::path& db)
      : start_(Clock::now()), host_(bench::build_program("quorvel-nmh").string(), db) {}

  Write finish() {
    bench::CorpusGenerator gen(bench::CorpusOptions{.seed = 5});
    host_.send(bench::capture_frame(gen, 1));
    Write w;
    w.answer = host_.receive();
    w.answered_s = seconds_since(start_);
    w.ok = w.answer.find(R"("stored":true)") != std::string::npos;
    w.cpu_s = host_.end();
    return w;
  }

 private:
  Clock::time_point start_;
  bench::HostProcess host_;
};

void BM_BehindAHeldLock(benchmark::State& state) {
  auto dir = must(base::TempDir::create("quorvel-lock-wait-"), "temp dir");
  bench::use_empty_home(dir.path());

  Write invoke_released, nmh_released, invoke_kept, nmh_kept;
  for (auto _ : state) {
    HeldStore released(dir.path() / "released"), kept(dir.path() / "kept");
    InvokeWrite invoke_a(dir.path() / "released"), invoke_b(dir.path() / "kept");
    HostWrite nmh_a(released.db()), nmh_b(kept.db());
    std::vector<std::thread> writers;
    writers.emplace_back([&] { invoke_released = invoke_a.finish(); });
    writers.emplace_back([&] { nmh_released = nmh_a.finish(); });
    writers.emplace_back([&] { invoke_kept = invoke_b.finish(); });
    writers.emplace_back([&] { nmh_kept = nmh_b.finish(); });
    std::this_thread::sleep_for(kHeld);
    released.release();
    for (auto& w : writers) w.join();
    kept.release();
  }
  for (const Write* w : {&invoke_released, &nmh_released}) {
    if (!w->ok) std::fprintf(stderr, "write failed: %s\n", w->answer.substr(0, 300).c_str());
  }
  for (const Write* w : {&invoke_kept, &nmh_kept}) {
    if (w->ok) std::fprintf(stderr, "write went through a held lock: %s\n", w->answer.c_str());
  }
  state.counters["held_s"] = std::chrono::duration<double>(kHeld).count();
  state.counters["invoke_ok"] = invoke_released.ok;
  state.counters["invoke_cpu_s"] = invoke_released.cpu_s;
  state.counters["nmh_ok"] = nmh_released.ok;
  state.counters["nmh_cpu_s"] = nmh_released.cpu_s;
  state.counters["cpu_target_s"] = 0.2;
  state.counters["limit_s"] = std::chrono::duration<double>(kDefaultLockWait).count();
  state.counters["invoke_gave_up_s"] = invoke_kept.answered_s;
  state.counters["nmh_gave_up_s"] = nmh_kept.answered_s;
  state.counters["invoke_cpu_s_at_limit"] = invoke_kept.cpu_s;
  state.counters["nmh_cpu_s_at_limit"] = nmh_kept.cpu_s;
}
BENCHMARK(BM_BehindAHeldLock)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
