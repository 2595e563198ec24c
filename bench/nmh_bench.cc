// Browser bridge host benchmarks (figures, not pass/fail tests).
//
//   Ping            round trips per second through one quorvel-nmh process
//                   over its pipes (heartbeat write, settings and enabled
//                   services read, frame in and out).
//   Upsert/N        `upsert_conversation` frames of about N bytes (64 KB and
//                   1 MiB) through one host process, in MB/s of frame bytes,
//                   against storing the same conversations in the same run
//                   with `upsert_cloud_conversation_if_enabled` in-process.
//                   Each conversation is stored once each way, the two
//                   taking turns on one processor and each going first
//                   every other time. Target: host_vs_store, the median
//                   over those pairs of direct time / host time (all the
//                   host's work counted: frame, decoding, cleaning,
//                   heartbeat, reply), at least 0.85; _p10 is the tenth
//                   percentile, _total the ratio of the summed times.
//                   decode% and convert% give the host's own steps
//                   (request decoding, message cleaning) as shares of the
//                   direct store time. host_cpu_MBps and host_vs_store_cpu
//                   count CPU time instead of wall time (on a loaded
//                   machine the wall time also holds the waits for a
//                   processor, more of them for two processes).
//   Chunked16MiB    one 16 MiB transfer: 16 chunk frames of 1 MiB through
//                   one host process, until the reply that it is stored.
#include <benchmark/benchmark.h>


#include <sched.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "bench_util.h"
#include "child_programs.h"
#include "corpus.h"
#include "frames.h"
#include "handler.h"
#include "store/db.h"


namespace {

using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

using bench::die;
using bench::must;
using bench::seconds_since;
using bench::thread_cpu_seconds;

// A store with ChatGPT switched on, in a private directory.
struct BenchStore {
  TempDir dir = must(TempDir::create("quorvel-nmh-bench-"), "temp dir");
  std::filesystem::path path = dir.path() / "quorvel.db";
  QuorvelDb db = must(QuorvelDb::open_read_write(path), "open");
  BenchStore() { must(db.set_source_enabled(SourceId::kChatgpt, true), "enable"); }
};

// The same for a host process, which alone keeps it open, as in a browser.
struct HostStore {
  TempDir dir = must(TempDir::create("quorvel-nmh-bench-"), "temp dir");
  std::filesystem::path path = dir.path() / "quorvel.db";
  HostStore() {
    QuorvelDb db = must(QuorvelDb::open_read_write(path), "open");
    must(db.set_source_enabled(SourceId::kChatgpt, true), "enable");
  }
};

// One quorvel-nmh process of this build.
class HostProcess : public bench::HostProcess {
 public:
  explicit HostProcess(const std::filesystem::path& db)
      : bench::HostProcess(QUORVEL_NMH_BINARY, db) {}
};

void expect_stored(const std::string& reply) {
  if (reply.find("\"stored\":true") == std::string::npos) die("not stored: " + reply.substr(0, 200));
}

// A captured web conversation whose upsert frame is at most `frame_bytes`
// long (external ids of up to 64 bytes included) and close to it.
Json web_conversation(size_t frame_bytes, uint64_t seed) {
  bench::CorpusOptions options;
  options.seed = seed;
  options.max_message_bytes = 16 * 1024;
  bench::CorpusGenerator corpus(options);
  Json c = {{"sourceId", "chatgpt"}, {"externalId", std::string(64, 'x')},
            {"title", "Benchmark capture"}, {"messages", Json::array()}};
  auto size = [&] { return json::dump_ordered(c).size() + 40; };
  int64_t at = 1'700'000'000'000;
  // Grown by each message's own length (and its comma), not re-dumped.
  bool user = true;
  for (size_t bytes = size(); bytes < frame_bytes; user = !user) {
    Json m = {{"role", user ? "user" : "assistant"}, {"text", corpus.message(user)}, {"createdAt", at += 1000}};
    bytes += json::dump_ordered(m).size() + (c["messages"].empty() ? 0 : 1);
    c["messages"].push_back(std::move(m));
  }
  // Cut the last message to fit.
  Json& last = c["messages"].back();
  std::string text = last["text"];
  const size_t over = size() - frame_bytes;
  text.resize(text.size() > over ? text.size() - over : 0);
  last["text"] = utf8::repair(text);
  while (size() > frame_bytes) c["messages"].erase(c["messages"].size() - 1);
  return c;
}

std::string upsert_body(Json conversation, const std::string& external_id) {
  conversation["externalId"] = external_id;
  return json::dump_ordered(Json{{"action", "upsert_conversation"}, {"conversation", conversation}});
}

void BM_Ping(benchmark::State& state) {
  HostStore store;
  HostProcess host(store.path);
  const std::string ping = R"({"action":"ping"})";
  for (auto _ : state) {
    host.send(ping);
    benchmark::DoNotOptimize(host.receive());
  }
  state.counters["pings_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ping)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Keeps this thread, and the processes it starts, on the processor it runs
// on until destroyed. The host and the direct path then take turns on one
// processor with the same caches and the same neighbours; on a shared or
// virtual machine two processors may differ by a third in speed from one
// minute to the next, which would be counted against whichever side drew
// the slower one.
class SameProcessor {
 public:
  SameProcessor() {
    saved_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    const int cpu = ::sched_getcpu();
    if (!saved_ || cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
  }
  ~SameProcessor() {
    if (saved_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  SameProcessor(const SameProcessor&) = delete;
  SameProcessor& operator=(const SameProcessor&) = delete;

 private:
  cpu_set_t before_;
  bool saved_ = false;
};

// The same conversation under a new external id, stored once through the
// host and once directly; the seconds (wall and CPU) each side took.
struct UpsertPair {
  double host_s = 0, host_cpu_s = 0, store_s = 0, store_cpu_s = 0;
};

void BM_Upsert(benchmark::State& state) {
  const auto target = static_cast<size_t>(state.range(0));
  const Json conversation = web_conversation(target, 7);
  HostStore through_host;
  BenchStore direct;
  const SameProcessor same_processor;
  HostProcess host(through_host.path);
  double bytes = 0, decode_seconds = 0, convert_seconds = 0;
  std::vector<UpsertPair> pairs;
  size_t n = 0;
  for (auto _ : state) {
    const std::string external_id = "bench-" + std::to_string(n++);
    const std::string body = upsert_body(conversation, external_id);
    auto t = SteadyClock::now();
    auto payload = must(nmh::decode_request(body), "decode");
    decode_seconds += seconds_since(t);
    t = SteadyClock::now();
    auto ingest = nmh::convert_cloud_payload(
        std::move(std::get<nmh::UpsertConversation>(payload).conversation), direct.db.clock());
    convert_seconds += seconds_since(t);
    if (!ingest) die("convert");

    UpsertPair pair;
    auto through_host_once = [&] {
      const double cpu = host.cpu_seconds();
      const auto start = SteadyClock::now();
      host.send(body);
      const std::string reply = host.receive();
      pair.host_s = seconds_since(start);
      pair.host_cpu_s = host.cpu_seconds() - cpu;
      expect_stored(reply);
    };
    auto directly_once = [&] {
      const double cpu = thread_cpu_seconds();
      const auto start = SteadyClock::now();
      auto stored = direct.db.upsert_cloud_conversation_if_enabled(*ingest, false, std::nullopt);
      pair.store_s = seconds_since(start);
      pair.store_cpu_s = thread_cpu_seconds() - cpu;
      if (!stored || !*stored) die("direct store");
    };
    // Each side goes first every other time: whatever the first leaves
    // behind (caches, a checkpoint due) falls on both sides alike.
    if (n % 2 == 0) {
      through_host_once();
      directly_once();
    } else {
      directly_once();
      through_host_once();
    }
    pairs.push_back(pair);
    bytes += static_cast<double>(body.size());
    state.SetIterationTime(pair.host_s);
  }
  double host_seconds = 0, store_seconds = 0, host_cpu_seconds = 0;
  std::vector<double> ratios, cpu_ratios;
  for (const UpsertPair& p : pairs) {
    host_seconds += p.host_s;
    store_seconds += p.store_s;
    host_cpu_seconds += p.host_cpu_s;
    ratios.push_back(p.store_s / p.host_s);
    cpu_ratios.push_back(p.store_cpu_s / p.host_cpu_s);
  }
  state.counters["frame_bytes"] = bytes / static_cast<double>(n);
  state.counters["host_MBps"] = bytes / host_seconds / 1e6;
  state.counters["store_MBps"] = bytes / store_seconds / 1e6;
  // The median over the pairs of (direct time / host time): a checkpoint's
  // disk wait or a neighbour's burst on the processor falls on one pair and
  // one side, and moves the total by more than it says about the host.
  state.counters["host_vs_store"] = bench::median(ratios);
  state.counters["host_vs_store_p10"] = bench::percentile(ratios, 0.1);
  state.counters["host_vs_store_total"] = store_seconds / host_seconds;
  // The same comparison in CPU time, without the waits of a busy machine.
  state.counters["host_cpu_MBps"] = bytes / host_cpu_seconds / 1e6;
  state.counters["host_vs_store_cpu"] = bench::median(cpu_ratios);
  state.counters["target"] = 0.85;
  // What the host does besides storing, as shares of the direct store time.
  state.counters["decode%"] = 100 * decode_seconds / store_seconds;
  state.counters["convert%"] = 100 * convert_seconds / store_seconds;
}
// Enough pairs for a steady median: about 10 s of each side per size.
BENCHMARK(BM_Upsert)->Arg(64 * 1024)->Iterations(400)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upsert)->Arg(1 << 20)->Iterations(40)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Chunked16MiB(benchmark::State& state) {
  // 16 chunk frames of 1 MiB each: the whole 16 MiB a transfer may stage.
  std::vector<Json> slices;
  for (uint64_t i = 0; i < 16; ++i) {
    slices.push_back(web_conversation(nmh::kMaxFrameBytes - 512, 100 + i)["messages"]);
  }
  HostStore store;
  HostProcess host(store.path);
  size_t n = 0;
  double bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string transfer = "transfer-" + std::to_string(n++);
    std::vector<std::string> bodies;
    for (size_t i = 0; i < slices.size(); ++i) {
      Json body = {{"action", "upsert_conversation_chunk"}, {"transferId", transfer},
                   {"chunkIndex", i},          {"totalChunks", slices.size()},
                   {"sourceId", "chatgpt"},    {"externalId", transfer},
                   {"title", "Large capture"}, {"messages", slices[i]}};
      bodies.push_back(json::dump_ordered(body));
      if (bodies.back().size() > nmh::kMaxFrameBytes) die("chunk frame too large");
    }
    state.ResumeTiming();
    std::string reply;
    for (const std::string& body : bodies) {
      host.send(body);
      reply = host.receive();
      bytes += static_cast<double>(body.size());
    }
    expect_stored(reply);
  }
  state.counters["transfer_MB"] = bytes / static_cast<double>(n) / 1e6;
  state.counters["MBps"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Chunked16MiB)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
