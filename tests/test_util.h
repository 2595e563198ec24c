// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/subprocess.h"

namespace quorvel::testing {

// A private temporary directory for one test, removed afterwards.
inline base::TempDir make_temp_dir() {
  auto dir = base::TempDir::create("quorvel-test-");
  if (!dir) {
    ADD_FAILURE() << dir.error().full();
    std::abort();
  }
  return std::move(*dir);
}

// A clock on which each reading comes `step` after the one before, as on a
// machine so loaded that every try of a lock takes that long.
class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_ns_(step.count() * 1'000'000) {}
  int64_t now_ms() override { return 0; }
  int64_t monotonic_ns() override {
    ++readings_;
    return now_ns_ += step_ns_;
  }
  int readings() const { return readings_; }

 private:
  int64_t step_ns_;
  int64_t now_ns_ = 0;
  int readings_ = 0;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// What a program of this build printed, and its exit code.
struct ProgramRun {
  int code = -1;
  std::string out, err;
};

// Runs the program `name` of this build's bin folder with `args` to its end.
inline ProgramRun run_program(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {(std::filesystem::path(QUORVEL_BINARY_DIR) / "bin" / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  base::subprocess::SpawnOptions options;
  options.stdout_mode = base::subprocess::Stdio::kPipe;
  options.stderr_mode = base::subprocess::Stdio::kPipe;
  auto child = base::subprocess::spawn(argv, options);
  EXPECT_TRUE(child.has_value()) << child.error().full();
  if (!child) return {};
  ProgramRun run;
  run.out = base::read_all(child->stdout_pipe.get()).value_or("?");
  run.err = base::read_all(child->stderr_pipe.get()).value_or("?");
  auto status = child->reap();
  EXPECT_TRUE(status.has_value());
  run.code = status ? status->code : -1;
  return run;
}

// Whether `pid` ends within a second (gone, or a zombie nobody reaps: a
// container's first process may not).
inline bool is_dead(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Whether this process has an exited child nobody has reaped.
inline bool has_zombie_child() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;  // ECHILD
  return info.si_pid != 0;
}

}  // namespace quorvel::testing
