/*
 * Tests the subprocess runner end to end by launching real programs and small sh stubs written
 * into temporary directories. The tests cover input feeding, capture of both streams, exit status,
 * search-path lookup, time limits, output caps and cancellation. Stubs report pids through files
 * that read_pid polls, and ended and ends_within read /proc to confirm that killed descendants are
 * gone or already zombies. Most tests finish by checking that no unreaped child remains.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/process_runner.h"
#include "file_test_util.h"
#include "test_util.h"

namespace quorvel::base::subprocess {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using quorvel::testing::has_zombie_child;

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before chmod makes it executable.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
  return p;
}

// The pid a stub wrote into `file`, waiting for it to appear.
pid_t read_pid(const fs::path& file) {
  // Polls 200 times at 10 ms, about two seconds. The trailing newline is required so that a
  // half-written pid is never parsed. Returns -1 if no pid appears.
  for (int i = 0; i < 200; ++i) {
    std::string text = testing::read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

// Gone from the process table, or dead and waiting for its new parent.
bool ended(pid_t pid) {
  // The state letter follows the last ')' and a space, because the command name in parentheses may
  // itself hold ')' or spaces. For example, "123 (sleep) Z" has close at 10, and line[12] is 'Z'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Without a stat file, kill with signal 0 fails once the pid no longer exists.
  if (!stat) return ::kill(pid, 0) != 0;
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool ends_within(pid_t pid, milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last check after the deadline, so a process that ends during the final sleep still counts.
  return ended(pid);
}

RunOptions capture(milliseconds limit = milliseconds(5000)) {
  RunOptions o;
  o.stdout_mode = o.stderr_mode = Output::kCapture;
  o.time_limit = limit;
  return o;
}

TEST(ProcessRunnerTest, FeedsInputCapturesBothStreamsAndReportsTheStatus) {
  RunOptions o = capture();
  o.input = "hello";
  // cat copies the input unchanged, so out has no newline, while err gets the one echo adds.
  auto r = run({"sh", "-c", "cat; echo oops >&2; exit 3"}, o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->ending, Ending::kFinished);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->succeeded());
  EXPECT_TRUE(r->input_written);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "oops\n");
}

TEST(ProcessRunnerTest, ArgumentsAreNeverInterpretedByAShell) {
  // printf reuses its format for each argument. The literal output shows that nothing expanded
  // $(...), split "a b" or dropped the empty argument, which still yields a '|'.
  auto r = run({"printf", "%s|", "a b", "$(echo x)", ";", ""}, capture());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->out, "a b|$(echo x)|;||");
}

TEST(ProcessRunnerTest, ProgramLookupUsesTheGivenSearchPath) {
  TempDir dir = testing::make_temp_dir();
  write_script(dir.path(), "stub-tool", "echo stub\n");
  fs::path plain = dir.path() / "not-executable";
  std::ofstream(plain) << "data";

  RunOptions o = capture();
  // A relative entry comes ahead of the stub's directory, and the lookup must still find the stub
  // in the second entry.
  o.search_path = "relative:" + dir.path().string();
  auto r = run({"stub-tool"}, o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "stub\n");

  // A file without the execute bit is not found, and an empty search path finds nothing.
  EXPECT_FALSE(find_program("not-executable", dir.path().string()));
  EXPECT_FALSE(find_program("stub-tool", ""));
  auto missing = run({"no-such-tool-here"}, o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "program not found: no-such-tool-here");
}

TEST(ProcessRunnerTest, HangingChildIsKilledWithItsGrandchildWithinTheBound) {
  TempDir dir = testing::make_temp_dir();
  fs::path pid_file = dir.path() / "grandchild.pid";
  // The stub backgrounds a sleep, writes its pid ($!) to the file named by $1, then hangs itself.
  fs::path stub = write_script(dir.path(), "hang", "sleep 30 &\necho $! > \"$1\"\nsleep 30\n");

  auto start = Clock::now();
  auto r = run({stub.string(), pid_file.string()}, capture(milliseconds(300)));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->ending, Ending::kTimedOut);
  EXPECT_FALSE(r->succeeded());
  EXPECT_LT(took, milliseconds(2500));

  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // The grandchild must end too. ended accepts a zombie because the grandchild's parent is now
  // some other process.
  EXPECT_TRUE(ends_within(grandchild, milliseconds(2000)));
  EXPECT_FALSE(has_zombie_child());
}

TEST(ProcessRunnerTest, ChildLeavingItsOutputOpenInAGrandchildEndsAtTheBound) {
  RunOptions o = capture(milliseconds(300));
  // The shell exits at once, but the background sleep inherits the stdout pipe, so the pipe never
  // reaches EOF. The run ends at the bound, keeping what was already read.
  auto r = run({"sh", "-c", "sleep 30 & echo started"}, o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->ending, Ending::kTimedOut);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_FALSE(has_zombie_child());
}

TEST(ProcessRunnerTest, ChildThatDoesNotReadItsInputGivesAnUnwrittenInput) {
  RunOptions o = capture();
  // One MiB is more than a pipe buffer holds. The child exits without reading, and the runner
  // reports the input as unwritten instead of failing.
  o.input = std::string(1 << 20, 'x');
  auto r = run({"sh", "-c", "exit 0"}, o);
  ASSERT_TRUE(r) << r.error().full();  // and no SIGPIPE ended this process
  EXPECT_EQ(r->ending, Ending::kFinished);
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->input_written);
  EXPECT_FALSE(has_zombie_child());
}

TEST(ProcessRunnerTest, CapturedOutputIsCappedWhileTheChildRunsToItsEnd) {
  RunOptions o = capture();
  o.stdout_limit = 1 << 20;
  o.stderr_limit = 10;
  // Ten MiB go to stdout, capped to 1 MiB, and 100000 bytes go to stderr, capped to 10. The child
  // still succeeds, so reading goes on past each cap.
  auto r = run({"sh", "-c", "head -c 10485760 /dev/zero; head -c 100000 /dev/zero >&2"}, o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->out.size(), size_t{1} << 20);
  EXPECT_EQ(r->err.size(), 10u);
}

TEST(ProcessRunnerTest, CancelFlagStopsTheRunAtTheNextCheck) {
  std::atomic<bool> cancel{false};
  RunOptions o = capture(milliseconds(10000));
  o.cancel = &cancel;
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.store(true, std::memory_order_release);
  });
  auto start = Clock::now();
  auto r = run({"sleep", "30"}, o);
  setter.join();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->ending, Ending::kCancelled);
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  EXPECT_FALSE(has_zombie_child());
}

TEST(ProcessRunnerTest, ChildLeftRunningAtTheBoundIsReapedWhenItEnds) {
  TempDir dir = testing::make_temp_dir();
  fs::path pid_file = dir.path() / "child.pid";
  // exec makes the written $$ the sleep process itself, the runner's direct child.
  fs::path stub = write_script(dir.path(), "stay", "echo $$ > \"$1\"\nexec sleep 30\n");
  RunOptions o;
  o.time_limit = milliseconds(300);
  o.leave_running_on_timeout = true;
  auto r = run({stub.string(), pid_file.string()}, o);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->ending, Ending::kTimedOut);

  pid_t child = read_pid(pid_file);
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), 0) << "left running";
  ::kill(child, SIGKILL);
  // Reaped by the runner, so it leaves the process table entirely.
  auto until = Clock::now() + milliseconds(3000);
  // A zombie still answers kill with signal 0, so the pid vanishing within three seconds shows the
  // runner reaped it after run returned.
  while (::kill(child, 0) == 0 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(::kill(child, 0), 0);
  EXPECT_FALSE(has_zombie_child());
}

}  // namespace
}  // namespace quorvel::base::subprocess
