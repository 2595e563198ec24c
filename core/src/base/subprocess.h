// Child processes started from an argument list.
//
// `spawn` runs an executable directly, never through a shell: argv[0] is
// the path executed (give an absolute one when `cwd` is set) and every
// further element is passed as one argument, empty ones included. Each
// standard stream of the child is the parent's own, /dev/null, or a new
// pipe whose parent end the Process holds. With `new_session` the child
// starts a session of its own, so it and everything it starts form one
// process group whose id is the child's pid.
//
// Every descriptor made here is close-on-exec, so a child started
// concurrently never inherits another child's pipe. The child starts with
// SIGPIPE at its default action and an empty signal mask; the parent
// ignores SIGPIPE from the first spawn on, so writing to a pipe whose reader
// is gone fails with EPIPE instead of ending the program.
//
// Ending a child safely: `exited` looks for the exit without reaping
// (waitid with WNOWAIT), so the zombie keeps the id reserved and its group
// can still be signalled; `kill_group` then reaches what the child left
// behind, and `reap` collects the status last. A Process that is destroyed
// unreaped is killed with its group and reaped.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace quorvel::base::subprocess {

enum class Stdio { kInherit, kNull, kPipe };

struct SpawnOptions {
  std::filesystem::path cwd;  // empty: the parent's working folder
  bool new_session = false;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
};

struct ExitStatus {
  int code = 0;    // the exit code when the child exited
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
};

class Process {
 public:
  Process(Process&& o) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }

  // The parent ends of the pipes asked for (invalid otherwise). Callers move
  // them out to the threads that serve them.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // Whether the child has exited, without reaping it.
  Result<bool> exited() const;
  // SIGKILL to the child's process group (a child in its own session) or to
  // the child alone; errors are ignored. Never signals a reaped id.
  void kill_group() const;
  // Waits for the child and reaps it; at most once.
  Result<ExitStatus> reap();
  // Kills the group and the child, then reaps it, ignoring errors.
  void terminate();

 private:
  friend Result<Process> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  Process(pid_t pid, bool own_group) : pid_(pid), own_group_(own_group) {}

  pid_t pid_ = -1;  // -1 once reaped
  bool own_group_ = false;
};

// Starts argv[0] with `argv`. Fails with the system's error when the
// executable cannot be started (missing, not executable, bad format).
Result<Process> spawn(const std::vector<std::string>& argv, const SpawnOptions& options);

// Puts `fd` into non-blocking mode.
Status set_nonblocking(int fd);

}  // namespace quorvel::base::subprocess
