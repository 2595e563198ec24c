#include "base/process_runner.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

namespace quorvel::base::subprocess {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a running child is checked for its exit (and the cancel flag).
constexpr milliseconds kPollSlice{10};
constexpr size_t kChunk = 64 << 10;

Stdio stdio_for(Output mode) {
  switch (mode) {
    case Output::kInherit: return Stdio::kInherit;
    case Output::kCapture: return Stdio::kPipe;
    case Output::kDiscard: break;
  }
  return Stdio::kNull;
}

// The parent end of the child's standard input and what is left to write.
struct InputPipe {
  UniqueFd fd;
  std::string_view pending;
};

// The parent end of a captured output stream and the bytes kept from it.
struct OutputPipe {
  UniqueFd fd;
  std::string* kept = nullptr;
  size_t limit = 0;
};

// Writes what the pipe takes now; closes it when everything is written or
// the child stopped reading (then `written` becomes false).
void feed(InputPipe& in, bool& written) {
  while (!in.pending.empty()) {
    ssize_t n = ::write(in.fd.get(), in.pending.data(), std::min(in.pending.size(), kChunk));
    if (n > 0) {
      in.pending.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    written = false;  // EPIPE or another write error
    break;
  }
  in.fd.reset();
}

// Reads what the pipe holds now, keeping bytes up to the limit; closes it at
// the end of the stream or on a read error.
void drain(OutputPipe& out, std::string& buffer) {
  for (;;) {
    ssize_t n = ::read(out.fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      size_t room = out.limit - std::min(out.limit, out.kept->size());
      out.kept->append(buffer.data(), std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    out.fd.reset();
    return;
  }
}

// Stops waiting at the bound: kills the child's group and reaps the child,
// or leaves the group running and reaps the child now (when it has exited)
// or in the background when it ends.
void abandon(Process process, bool leave_running, bool exited) {
  if (!leave_running) {
    process.terminate();
  } else if (exited) {
    (void)process.reap();
  } else {
    std::thread([p = std::move(process)]() mutable { (void)p.reap(); }).detach();
  }
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  while (!search_path.empty()) {
    size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    search_path.remove_prefix(colon == std::string_view::npos ? search_path.size() : colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Result<RunResult> run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return fail("empty argument list");
  std::string path_env;
  if (options.search_path) {
    path_env = *options.search_path;
  } else if (const char* p = std::getenv("PATH")) {
    path_env = p;
  }
  auto program = find_program(argv[0], path_env);
  if (!program) return fail("program not found: " + argv[0]);
  std::vector<std::string> args = argv;
  args[0] = program->string();

  SpawnOptions spawn_options;
  spawn_options.cwd = options.cwd;
  spawn_options.new_session = true;
  spawn_options.stdin_mode = options.input ? Stdio::kPipe : Stdio::kNull;
  spawn_options.stdout_mode = stdio_for(options.stdout_mode);
  spawn_options.stderr_mode = stdio_for(options.stderr_mode);
  const Clock::time_point deadline = Clock::now() + options.time_limit;
  auto spawned = spawn(args, spawn_options);
  if (!spawned) return fail(spawned.error());
  Process process = std::move(*spawned);

  RunResult result;
  InputPipe in{std::move(process.stdin_pipe),
               options.input ? std::string_view(*options.input) : std::string_view()};
  OutputPipe outs[2] = {{std::move(process.stdout_pipe), &result.out, options.stdout_limit},
                        {std::move(process.stderr_pipe), &result.err, options.stderr_limit}};
  for (int fd : {in.fd.get(), outs[0].fd.get(), outs[1].fd.get()}) {
    if (fd < 0) continue;
    if (auto st = set_nonblocking(fd); !st) return fail(st.error());  // ~Process kills
  }
  if (in.fd.valid() && in.pending.empty()) in.fd.reset();

  std::string buffer(kChunk, '\0');
  bool child_exited = false;
  for (;;) {
    if (options.cancel && options.cancel->load(std::memory_order_acquire)) {
      process.terminate();
      result.ending = Ending::kCancelled;
      return result;
    }
    if (!child_exited) {
      auto exited = process.exited();
      if (!exited) return fail(exited.error());
      child_exited = *exited;
    }
    if (child_exited && in.fd.valid()) {
      // It will never read what is left.
      in.fd.reset();
      if (!in.pending.empty()) result.input_written = false;
    }
    if (child_exited && !outs[0].fd.valid() && !outs[1].fd.valid()) break;

    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      result.ending = Ending::kTimedOut;
      abandon(std::move(process), options.leave_running_on_timeout, child_exited);
      return result;
    }
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    if (!child_exited || options.cancel) wait = std::min(wait, kPollSlice);

    pollfd fds[3];
    nfds_t count = 0;
    if (in.fd.valid()) fds[count++] = {in.fd.get(), POLLOUT, 0};
    for (const OutputPipe& o : outs) {
      if (o.fd.valid()) fds[count++] = {o.fd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, count, static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      return fail(Error::from_errno("cannot wait for child output", errno));
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd.get()) {
        feed(in, result.input_written);
        continue;
      }
      for (OutputPipe& o : outs) {
        if (fds[i].fd == o.fd.get()) drain(o, buffer);
      }
    }
  }

  auto status = process.reap();
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

}  // namespace quorvel::base::subprocess
