/*
 * Tests spawn and Process by starting real /bin/sh children and checking what they observe and
 * report. The behaviours covered are argument passing, piped stdin and stdout, the working folder,
 * exit codes and killing signals, session and process-group placement, SIGPIPE disposition,
 * descriptor inheritance, start failures and clean-up when a Process is dropped. The helpers at
 * the top wrap spawn so that a failed start ends the test binary. They also read the
 * ignored-signal mask out of Linux /proc status text, which several checks depend on.
 */
#include "base/subprocess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_util.h"

namespace quorvel::base::subprocess {
namespace {

using quorvel::testing::is_dead;
using quorvel::testing::make_temp_dir;

// A Process cannot be returned empty, so a failed spawn records the error text and aborts rather
// than continuing without a child.
Process start(const std::vector<std::string>& argv, SpawnOptions options = {}) {
  auto p = spawn(argv, options);
  if (!p) {
    ADD_FAILURE() << p.error().full();
    std::abort();
  }
  return std::move(*p);
}

Process shell(const std::string& script, SpawnOptions options = {}) {
  return start({"/bin/sh", "-c", script}, options);
}

SpawnOptions own_session() {
  SpawnOptions options;
  options.new_session = true;
  return options;
}

std::string read_to_end(UniqueFd fd) {
  auto text = read_all(fd.get());
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The SigIgn line of a /proc status text holds a hex bit mask of ignored signals; rfind at
// position 0 is a prefix test, substr(7) skips the seven-character prefix, and stoull skips the
// leading tab. If no such line is found, the test fails and 0 is returned.
uint64_t ignored_signals(const std::string& status) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigIgn in " << status;
  return 0;
}

// In the SigIgn mask, signal n sits at bit n-1, so this selects only SIGPIPE.
constexpr uint64_t kSigpipeBit = uint64_t{1} << (SIGPIPE - 1);

TEST(SubprocessTest, PassesArgumentsStreamsAndWorkingFolder) {
  TempDir dir = make_temp_dir();
  SpawnOptions options;
  options.cwd = dir.path();
  options.stdin_mode = options.stdout_mode = Stdio::kPipe;
  // "sh" becomes $0, so "$@" is a, the empty string and "b c"; printf '%s|' yields "a||b c|",
  // which shows that the empty and the spaced argument each arrive as one argument. pwd -P prints
  // the physical path, hence realpath below.
  Process p = start({"/bin/sh", "-c", "printf '%s|' \"$@\"; pwd -P; cat", "sh", "a", "", "b c"},
                    options);
  ASSERT_TRUE(write_all(p.stdin_pipe.get(), "from stdin").has_value());
  // Closing our end gives cat end of file; without it cat never exits and read_to_end blocks
  // forever.
  p.stdin_pipe.reset();
  std::string out = read_to_end(std::move(p.stdout_pipe));
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(out, std::string("a||b c|") + real + "\nfrom stdin");
  auto status = p.reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(SubprocessTest, SeesTheExitBeforeReaping) {
  Process p = shell("exit 7", own_session());
  pid_t pid = p.pid();
  // Polls for up to about one second (500 tries, 2 ms apart) until exited() sees the exit without
  // reaping it.
  for (int i = 0; i < 500; ++i) {
    auto exited = p.exited();
    ASSERT_TRUE(exited.has_value());
    if (*exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Not reaped yet: the zombie still holds its id and its group.
  EXPECT_EQ(::getpgid(pid), pid);
  // Signalling the group of an exited, unreaped leader must not disturb the exit code that reap
  // then returns.
  p.kill_group();
  auto status = p.reap();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->success());
  // The child has already been reaped once, so a second reap must fail.
  EXPECT_FALSE(p.reap().has_value());

  // $$ is the shell's own pid, so the child kills itself and the status carries the signal rather
  // than a code.
  Process killed = shell("kill -KILL $$");
  auto by_signal = killed.reap();
  ASSERT_TRUE(by_signal.has_value());
  EXPECT_EQ(by_signal->signal, SIGKILL);
}

TEST(SubprocessTest, NewSessionPutsEverythingInOneGroup) {
  SpawnOptions options;
  options.new_session = true;
  options.stdout_mode = Stdio::kPipe;
  // The shell backgrounds one sleep, prints its pid, then execs into a second sleep, so p.pid() is
  // that sleep and the printed pid is a grandchild.
  Process p = shell("sleep 30 >/dev/null & echo $!; exec sleep 30", options);
  std::string line;
  char c;
  while (::read(p.stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getsid(p.pid()), p.pid());
  EXPECT_EQ(::getpgid(grandchild), p.pid());
  // Terminating the session leader must also end the grandchild, because both share one process
  // group.
  p.terminate();
  EXPECT_TRUE(is_dead(grandchild));
}

TEST(SubprocessTest, ChildGetsDefaultSigpipeAndNoOtherChildsPipes) {
  SpawnOptions held;
  held.stdin_mode = held.stdout_mode = Stdio::kPipe;
  Process other = start({"/bin/cat"}, held);
  std::vector<std::string> other_pipes;
  // The live cat child owns two pipes in this process; their readlink targets name the pipe
  // objects, which the second child must not see.
  for (int fd : {other.stdin_pipe.get(), other.stdout_pipe.get()}) {
    char target[64] = {};
    // readlink does not terminate the string, so one byte of the zeroed buffer is kept free.
    ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
    other_pipes.emplace_back(target);
  }

  SpawnOptions options;
  options.stdout_mode = Stdio::kPipe;
  Process p = shell("cat /proc/self/status; ls -l /proc/self/fd/", options);
  std::string out = read_to_end(std::move(p.stdout_pipe));
  ASSERT_TRUE(p.reap().has_value());
  // This process ignores SIGPIPE (checked below), yet the spawned child must start with the
  // default disposition.
  EXPECT_EQ(ignored_signals(out) & kSigpipeBit, 0u);
  // The child's descriptor listing must not contain either of the other child's pipes.
  for (const std::string& pipe : other_pipes) EXPECT_EQ(out.find(pipe), std::string::npos) << out;

  std::ifstream self("/proc/self/status");
  std::stringstream own;
  own << self.rdbuf();
  EXPECT_NE(ignored_signals(own.str()) & kSigpipeBit, 0u);
}

TEST(SubprocessTest, ReportsWhatCannotBeStarted) {
  TempDir dir = make_temp_dir();
  std::string plain = (dir.path() / "plain").string();
  // The file exists with a shebang but mode 0644 has no execute bit, so exec fails with EACCES;
  // the missing path gives ENOENT.
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {{(dir.path() / "missing").string(), ENOENT}, {plain, EACCES}};
  for (const Case& c : cases) {
    auto p = spawn({c.path}, {});
    ASSERT_FALSE(p.has_value()) << c.path;
    EXPECT_EQ(p.error().errnum(), c.errnum) << c.path;
  }
  // An empty argument vector cannot be started and is rejected.
  EXPECT_FALSE(spawn({}, {}).has_value());
}

TEST(SubprocessTest, DroppingAProcessKillsAndReapsIt) {
  pid_t pid;
  {
    Process p = shell("exec sleep 30", own_session());
    pid = p.pid();
  }
  // Signal 0 only tests existence; ESRCH means the process is gone and also reaped, since a zombie
  // would still answer.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quorvel::base::subprocess
