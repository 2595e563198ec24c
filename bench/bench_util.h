// Helpers shared by the benchmark programs: stopping on a failed set-up
// step, and a child program with pipes on its standard input and output.
//
// A benchmark cannot go on without its fixture, so every failure here ends
// the program with one line on standard error.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "files.h"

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

// A running program whose standard input and output are pipes to us. The
// destructor closes its input and reaps it.
class PipedChild {
 public:
  explicit PipedChild(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe");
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
    to_ = UniqueFd(in[1]);
    from_ = UniqueFd(out[0]);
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
    if (!write_all(to_.get(), bytes)) die("write to child");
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
  // Closes the child's input and waits for it; its wait status.
  int wait() {
    to_.reset();
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) die("wait");
    pid_ = -1;
    return status;
  }
  // `wait`, and a clean exit required.
  void finish() {
    int status = wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  }

 private:
  pid_t pid_ = -1;
  UniqueFd to_, from_;
};

}  // namespace quorvel::bench
