// `quorvel-scan` as a child process, for the scan benchmarks: its wall and
// CPU time, its peak memory and its report.
//
// The peak is the child's own: the high-water mark of its memory after the
// exec, read from /proc while it runs (its rusage would also count the copy
// of the benchmark it started as).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "bench_util.h"

namespace quorvel::bench {

// The program `name` of the same build as the running benchmark.
inline std::filesystem::path build_program(const std::string& name) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  std::filesystem::path tool = self.parent_path().parent_path() / "bin" / name;
  if (ec || !std::filesystem::exists(tool)) die(name + " not found beside the benchmarks");
  return tool;
}

// quorvel-scan of the same build as the running benchmark.
inline std::filesystem::path scan_tool() { return build_program("quorvel-scan"); }

// Scans started from now on read the agents' default places below `home`.
inline void scan_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "CURSOR_HOME", "ANTIGRAVITY_HOME",
                           "WORKBUDDY_HOME", "DSH_HOME"}) {
    ::unsetenv(name);
  }
}

// Programs started from now on find no agent of this machine and no
// settings of its user: an empty home and folders of their own below `root`.
inline void use_empty_home(const std::filesystem::path& root) {
  const std::filesystem::path home = root / "home";
  std::filesystem::create_directories(home);
  scan_home(home);
  ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
}

struct ToolRun {
  double wall_s = 0;
  double cpu_s = 0;  // user and system time
  double peak_mb = 0;
  // The peak from the child's rusage: exact, but it also counts the copy of
  // the benchmark the child started as, so it is for small benchmarks.
  double rusage_peak_mb = 0;
  uint64_t added = 0, unchanged = 0;
  size_t warnings = 0;
};

// Runs quorvel-scan on the store `db` (with "--enable all" when asked), its
// report written to `report_path`. The agents' stores are found below HOME.
inline ToolRun run_scan(const std::filesystem::path& db, bool enable_all,
                        const std::filesystem::path& report_path) {
  const std::string tool = scan_tool().string(), db_arg = db.string();
  std::vector<const char*> argv = {tool.c_str(), "--db", db_arg.c_str()};
  if (enable_all) argv.insert(argv.end(), {"--enable", "all"});
  argv.push_back(nullptr);
  // The report goes to a file: a pipe nobody reads while the child runs
  // could fill up.
  base::UniqueFd out(::open(report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid()) die("report file");
  // Closed by the exec: until then the child is a copy of this process,
  // whose memory is not the scan's.
  int exec_sync[2];
  if (::pipe2(exec_sync, O_CLOEXEC) != 0) die("pipe2");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out.get(), 1);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  out.reset();
  ::close(exec_sync[1]);
  char byte;
  while (::read(exec_sync[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_sync[0]);
  int status = 0;
  uint64_t peak_kb = 0;
  struct rusage usage {};
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done != 0) die("waitpid");
    peak_kb = std::max(peak_kb, high_water_kb(pid));
    ::usleep(2000);
  }
  ToolRun run;
  run.wall_s = seconds_since(start);
  run.peak_mb = static_cast<double>(peak_kb) / 1024;
  run.rusage_peak_mb = static_cast<double>(usage.ru_maxrss) / 1024;
  run.cpu_s = cpu_seconds(usage);
  base::UniqueFd in(::open(report_path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text = in.valid() ? base::read_all(in.get()).value_or("") : "";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("quorvel-scan failed: " + text);
  auto report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded()) die("quorvel-scan printed: " + text);
  run.added = report["addedOrUpdated"].get<uint64_t>();
  run.unchanged = report["skippedUnchanged"].get<uint64_t>();
  run.warnings = report["warnings"].size();
  for (const auto& w : report["warnings"]) std::fprintf(stderr, "warning: %s\n", w.dump().c_str());
  return run;
}

}  // namespace quorvel::bench
