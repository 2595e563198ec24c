// Running a short-lived tool to its end under a time limit.
//
// `run` starts a program from an argument list (never through a shell) in
// a session of its own, writes a buffer to its standard input and closes
// it, keeps at most a given number of bytes of each captured output stream
// (reading and dropping the rest, so the child never blocks on a full
// pipe), and waits until the child has exited and its captured streams are
// closed. Every child is reaped before `run` returns, or handed to a
// background reaper when it is left running.
//
// When the time limit passes, or the cancel flag is seen set, the child's
// whole process group is killed and reaped; with `leave_running_on_timeout`
// (launchers whose program may stay in the foreground) it is left running
// instead. A child that stops reading its input makes the write fail with
// EPIPE, never with SIGPIPE (see subprocess.h): `input_written` is then false.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace quorvel::base::subprocess {

enum class Output { kDiscard, kInherit, kCapture };

struct RunOptions {
  std::optional<std::string> input;  // none: standard input is /dev/null
  Output stdout_mode = Output::kDiscard;
  Output stderr_mode = Output::kDiscard;
  size_t stdout_limit = 1 << 20;  // bytes kept when captured
  size_t stderr_limit = 64 << 10;
  std::chrono::milliseconds time_limit{10000};
  std::filesystem::path cwd;  // empty: the parent's working folder
  const std::atomic<bool>* cancel = nullptr;
  bool leave_running_on_timeout = false;
  // Where a program name without a slash is looked up; none: $PATH.
  std::optional<std::string> search_path;
};

enum class Ending { kFinished, kTimedOut, kCancelled };

struct RunResult {
  Ending ending = Ending::kFinished;
  ExitStatus status;  // meaningful when finished
  bool input_written = true;
  std::string out;
  std::string err;

  bool succeeded() const { return ending == Ending::kFinished && status.success(); }
};

// `name` itself when it contains a slash; else the first executable regular
// file of that name in the folders of `search_path` (":"-separated, empty
// entries skipped).
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path);

// Fails only when the program is not found or cannot be started, or when
// waiting for it fails (the child is then killed and reaped).
Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options);

}  // namespace quorvel::base::subprocess
