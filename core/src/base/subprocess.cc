/*
 * Starts a child with posix_spawn. SpawnSetup holds the attributes and file actions.
 * configure_attributes resets the child's signal state and can start a new session. wire_stream
 * adds one action per standard stream and creates pipes whose child ends must stay open until the
 * spawn call returns. The Process that results owns the pid and the parent pipe ends. Its pid
 * becomes -1 once reaped, and every later exited, kill or reap call checks that first.
 */
#include "base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

// Passed to posix_spawn so the child gets the parent's environment.
extern char** environ;

namespace quorvel::base::subprocess {
namespace {

// A pipe whose ends are both close-on-exec and never one of the standard
// descriptors, so redirecting the child's streams cannot clobber them.
struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<UniqueFd> above_standard_fds(int fd) {
  UniqueFd owned(fd);
  if (fd > STDERR_FILENO) return owned;
  // Example: when the parent has closed stdin, pipe2 can return 0. That descriptor is moved to the
  // lowest free number of 3 or more, keeping close-on-exec, while `owned` holds the original.
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return fail(Error::from_errno("cannot move pipe descriptor", errno));
  return UniqueFd(moved);
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno("cannot create pipe", errno));
  auto r = above_standard_fds(fds[0]);
  auto w = above_standard_fds(fds[1]);
  if (!r) return fail(r.error());
  if (!w) return fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

// A function-local static is initialized once even when threads race, so SIGPIPE is set to ignored
// only on the first spawn.
void ignore_sigpipe_once() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// posix_spawn attributes and file actions, destroyed on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Wires one standard stream of the child; for a pipe, returns the parent's
// end and keeps the child's end in `child_ends` until the spawn is done.
Result<UniqueFd> wire_stream(SpawnSetup& setup, int target_fd, Stdio mode,
                             std::vector<UniqueFd>& child_ends) {
  switch (mode) {
    case Stdio::kInherit:
      return UniqueFd();
    case Stdio::kNull: {
      // /dev/null is opened read-only when it replaces stdin and write-only when it replaces
      // stdout or stderr.
      int flags = target_fd == STDIN_FILENO ? O_RDONLY : O_WRONLY;
      int rc = ::posix_spawn_file_actions_addopen(setup.actions(), target_fd, "/dev/null", flags, 0);
      if (rc != 0) return fail(Error::from_errno("cannot prepare /dev/null", rc));
      return UniqueFd();
    }
    case Stdio::kPipe: {
      auto pipe = make_pipe();
      if (!pipe) return fail(pipe.error());
      bool child_reads = target_fd == STDIN_FILENO;
      // For stdin the child reads, so it gets the read end and the parent keeps the write end. For
      // stdout and stderr it is the other way round.
      UniqueFd child_end = std::move(child_reads ? pipe->read_end : pipe->write_end);
      UniqueFd parent_end = std::move(child_reads ? pipe->write_end : pipe->read_end);
      int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), child_end.get(), target_fd);
      if (rc != 0) return fail(Error::from_errno("cannot prepare pipe", rc));
      // The dup2 action refers to this descriptor by number, so it must stay open until
      // posix_spawn has run. The dup2 copy in the child loses close-on-exec and survives exec, but
      // the original does not.
      child_ends.push_back(std::move(child_end));
      return parent_end;
    }
  }
  // Reached only for a value outside the three enumerators.
  return UniqueFd();
}

Status configure_attributes(SpawnSetup& setup, bool new_session) {
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  // SETSIGDEF puts SIGPIPE back to its default, since an ignored signal stays ignored across exec.
  // SETSIGMASK with an empty set stops the child inheriting the caller's blocked signals.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  int rc = ::posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) return fail(Error::from_errno("cannot prepare process attributes", rc));
  return {};
}

}  // namespace

Process::Process(Process&& o) noexcept
    : stdin_pipe(std::move(o.stdin_pipe)),
      stdout_pipe(std::move(o.stdout_pipe)),
      stderr_pipe(std::move(o.stderr_pipe)),
      pid_(std::exchange(o.pid_, -1)),
      own_group_(o.own_group_) {}

Process::~Process() { terminate(); }

Result<bool> Process::exited() const {
  if (pid_ < 0) return true;
  for (;;) {
    siginfo_t info{};
    // WNOHANG returns at once and WNOWAIT leaves the child waitable. info is zeroed first, so
    // si_pid stays 0 when no child has exited yet.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return fail(Error::from_errno("cannot query child status", errno));
  }
}

void Process::kill_group() const {
  if (pid_ < 0) return;
  // A negative pid signals the whole process group. The pid_ < 0 guard above also matters because
  // kill(-1) would reach every process the caller may signal.
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Result<ExitStatus> Process::reap() {
  if (pid_ < 0) return fail("child already reaped");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::from_errno("cannot wait for child", errno));
  }
  // Cleared before decoding the status, so kill_group can never signal an id the system may have
  // reused.
  pid_ = -1;
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  // Only one of the two is set. For example, a child killed by SIGKILL yields code 0 and signal 9.
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

void Process::terminate() {
  if (pid_ < 0) return;
  kill_group();
  (void)reap();
}

Result<Process> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return fail("empty argument list");
  ignore_sigpipe_once();

  SpawnSetup setup;
  if (auto st = configure_attributes(setup, options.new_session); !st) return fail(st.error());
  std::vector<UniqueFd> child_ends;
  auto in = wire_stream(setup, STDIN_FILENO, options.stdin_mode, child_ends);
  if (!in) return fail(in.error());
  auto out = wire_stream(setup, STDOUT_FILENO, options.stdout_mode, child_ends);
  if (!out) return fail(out.error());
  auto err = wire_stream(setup, STDERR_FILENO, options.stderr_mode, child_ends);
  if (!err) return fail(err.error());
  if (!options.cwd.empty()) {
    int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), options.cwd.c_str());
    if (rc != 0) return fail(Error::from_errno("cannot prepare working folder", rc));
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes char* const[] but leaves the strings untouched. The pointers stay valid
  // while `argv` lives, and the array must end with a null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does no PATH search, so argv[0] is used as a path. On failure rc holds an errno
  // value rather than setting errno.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return fail(Error::from_errno("cannot start " + argv[0], rc));

  Process process(pid, options.new_session);
  process.stdin_pipe = std::move(*in);
  process.stdout_pipe = std::move(*out);
  process.stderr_pipe = std::move(*err);
  return process;
}

Status set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(Error::from_errno("cannot make pipe non-blocking", errno));
  }
  return {};
}

}  // namespace quorvel::base::subprocess
