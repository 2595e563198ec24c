// The store's writer programs as child processes of a benchmark:
// `quorvel-invoke -` answering request lines, and `quorvel-nmh` answering
// native-messaging frames; and the web capture a browser would send.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bench_util.h"
#include "corpus.h"

namespace quorvel::bench {

// One `quorvel-invoke -` process on the store its environment names
// (QUORVEL_DATA_DIR), answering request lines.
class InvokeProcess {
 public:
  explicit InvokeProcess(const std::string& binary) : child_({binary, "-"}) {
    // An unknown command touches no store: its answer says start-up is done.
    call(R"({"cmd":"no_such_command"})");
  }

  // Sends one request line and returns its answer line.
  std::string call(std::string_view request) {
    child_.send(std::string(request) + "\n");
    return child_.read_line();
  }

  // `call`, and an answer that is not an error required.
  std::string must_call(std::string_view request) {
    std::string answer = call(request);
    if (!answer.starts_with(R"({"ok":true)")) die("quorvel-invoke: " + answer.substr(0, 300));
    return answer;
  }

  // Ends the input, waits for the exit; the processor seconds used.
  double end() { return child_.wait_cpu_seconds(); }

 private:
  PipedChild child_;
};

// One quorvel-nmh process on the store `db` and its frames.
class HostProcess {
 public:
  HostProcess(const std::string& binary, const std::filesystem::path& db)
      : child_({binary, "--db", db.string()}) {}

  // The length, then the body as it stands: building the frame is the
  // browser's work, not the host's.
  void send(std::string_view body) {
    const auto n = static_cast<uint32_t>(body.size());
    char length[4];
    std::memcpy(length, &n, 4);
    child_.send(std::string_view(length, 4));
    child_.send(body);
  }

  // CPU seconds the host has used so far, counted as a thread clock counts
  // them (nanoseconds on the processor, not 10 ms ticks).
  double cpu_seconds() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(child_.pid()) + "/schedstat").c_str(), "r");
    if (!f) return 0;
    unsigned long long on_cpu_ns = 0;
    const int read = std::fscanf(f, "%llu", &on_cpu_ns);
    std::fclose(f);
    return read == 1 ? static_cast<double>(on_cpu_ns) / 1e9 : 0;
  }

  std::string receive() {
    char length[4];
    child_.read_exactly(length, 4);
    uint32_t n = 0;
    std::memcpy(&n, length, 4);
    std::string body(n, '\0');
    child_.read_exactly(body.data(), n);
    return body;
  }

  // Ends the input, waits for the exit; the processor seconds used.
  double end() { return child_.wait_cpu_seconds(); }

 private:
  PipedChild child_;
};

// A web capture of four short messages under the external id
// "capture-<n>", as the browser extension sends it.
inline std::string capture_frame(CorpusGenerator& gen, size_t n) {
  using Json = nlohmann::ordered_json;
  Json messages = Json::array();
  int64_t at = 1'700'000'000'000 + static_cast<int64_t>(n) * 60'000;
  for (int i = 0; i < 4; ++i) {
    const bool user = i % 2 == 0;
    messages.push_back({{"role", user ? "user" : "assistant"},
                        {"text", gen.prose(user ? 20 : 120)},
                        {"createdAt", at += 1000}});
  }
  Json conversation = {{"sourceId", "chatgpt"}, {"externalId", fmt::format("capture-{}", n)},
                       {"title", fmt::format("Capture {}", n)}, {"messages", messages}};
  return base::json::dump_ordered(Json{{"action", "upsert_conversation"}, {"conversation", conversation}});
}

}  // namespace quorvel::bench
