// The store's writer programs as child processes of a benchmark:
// `quorvel-invoke -` answering request lines, and `quorvel-nmh` answering
// native-messaging frames.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench_util.h"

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
    std::string line;
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      const ssize_t got = ::read(child_.output(), buf, sizeof buf);
      if (got <= 0) die("quorvel-invoke closed its output");
      pending_.append(buf, static_cast<size_t>(got));
    }
  }

  // `call`, and an answer that is not an error required.
  std::string must_call(std::string_view request) {
    std::string answer = call(request);
    if (!answer.starts_with(R"({"ok":true)")) die("quorvel-invoke: " + answer.substr(0, 300));
    return answer;
  }

 private:
  PipedChild child_;
  std::string pending_;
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

 private:
  PipedChild child_;
};

}  // namespace quorvel::bench
