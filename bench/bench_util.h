// Helpers shared by the benchmark programs: stopping on a failed set-up
// step, timing figures, and a child program with pipes on its standard
// input and output.
//
// A benchmark cannot go on without its fixture, so every failure here ends
// the program with one line on standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"

extern char** environ;

namespace quorvel::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

template <typename T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
  return std::move(*r);
}

inline void must(const Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().full());
}

// `must` for a result the caller goes on reading in place.
template <typename T>
void check(const Result<T>& r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().full());
}

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The value at fraction `p` of the sorted samples (0.5: the median).
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The processor seconds (user and system) of a child's rusage.
inline double cpu_seconds(const struct rusage& usage) {
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds the calling thread has used.
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The peak resident memory (VmHWM) of a running process in KB; 0 when it
// cannot be read.
inline uint64_t high_water_kb(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  uint64_t kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtoull(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kb;
}

// A running program whose standard input and output are pipes to us. The
// destructor closes its input and reaps it.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> args) {
    // Close-on-exec: another child started later must not hold this one's
    // input open, or closing it would not end the child.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = base::UniqueFd(in[1]);
    from_ = base::UniqueFd(out[0]);
  }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (pid_ > 0) wait();
  }

  pid_t pid() const { return pid_; }
  int input() const { return to_.get(); }
  int output() const { return from_.get(); }

  void send(std::string_view bytes) {
    if (!base::write_all(to_.get(), bytes)) die("write to child");
  }
  // The next line of the child's output, without its line feed.
  std::string read_line() {
    char buf[65536];
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const ssize_t got = ::read(from_.get(), buf, sizeof buf);
      if (got <= 0) die("child closed its output");
      pending_.append(buf, static_cast<size_t>(got));
    }
  }
  // Reads exactly `n` bytes of the child's output.
  void read_exactly(char* dst, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(from_.get(), dst, n);
      if (got <= 0) die("child closed its output");
      dst += got;
      n -= static_cast<size_t>(got);
    }
  }
  // Closes the child's input and waits for it; its wait status, and what
  // it used into `usage` when given.
  int wait(struct rusage* usage = nullptr) {
    to_.reset();
    int status = 0;
    struct rusage ignored {};
    if (::wait4(pid_, &status, 0, usage ? usage : &ignored) != pid_) die("wait");
    pid_ = -1;
    return status;
  }
  // `wait`; the processor seconds the child used.
  double wait_cpu_seconds() {
    struct rusage usage {};
    wait(&usage);
    return cpu_seconds(usage);
  }
  // `wait`, and a clean exit required.
  void finish() {
    int status = wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd to_, from_;
  std::string pending_;  // read past the last line taken
};

// Runs a program to its end with its output read and dropped; a clean exit
// required.
inline void run_to_end(std::vector<std::string> args) {
  PipedChild child(std::move(args));
  char buf[65536];
  while (::read(child.output(), buf, sizeof buf) > 0) {
  }
  child.finish();
}

}  // namespace quorvel::bench
