// quorvel-nmh: the browser bridge host, started by a Chromium-family browser
// with the extension's native-messaging port on standard input and output.
#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host.h"

namespace {

int usage_failure(const quorvel::Error& error) {
  fmt::print(stderr, "quorvel-nmh: {}\n", error.message());
  return 2;
}

// A frame of up to 1 MiB becomes several megabytes of short-lived texts
// (parsed request, cleaned and redacted messages, the full-text row). Keep
// that memory for the next frame instead of returning it to the system and
// faulting it in again.
void keep_frame_memory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

// A browser writes a whole frame of up to 1 MiB before it reads the reply.
// With the default 64 KB pipe it stalls sixteen times, each stall waiting
// for this process to be scheduled and drain the pipe; a pipe that holds
// the frame takes it in one write. Where the input is no pipe, or the
// system caps pipes lower, the default stays.
void widen_input_pipe() {
#if defined(F_SETPIPE_SZ)
  (void)fcntl(0, F_SETPIPE_SZ, static_cast<int>(quorvel::nmh::kMaxFrameBytes));
#endif
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  keep_frame_memory();
  widen_input_pipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = quorvel::nmh::parse_options(args);
  if (!options) return usage_failure(options.error());
  std::filesystem::path db_path;
  if (options->db_path) {
    db_path = *options->db_path;
  } else {
    auto path = quorvel::store::default_db_path();
    if (!path) return usage_failure(path.error());
    db_path = std::move(*path);
  }

  // From here on nothing goes to standard error: problems become replies.
  auto store = quorvel::store::QuorvelDb::open_read_write(
      db_path, quorvel::store::kDefaultLockWait,
      options->db_path ? quorvel::store::StoreNamedBy::kDbOption : quorvel::store::StoreNamedBy::kDataDir);
  if (store) {
    // Staged chunks hold captured text: drop the expired ones now rather
    // than at the next staging call. A failure is left to that call, and
    // so is a store another program is writing to: the first request waits
    // for the write lock, and this clean-up must not make it wait twice.
    quorvel::store::LockWaitScope no_wait(*store, std::chrono::milliseconds::zero());
    (void)store->purge_expired_cloud_chunks();
  }
  std::optional<std::string> caller;
  if (options->caller_origin) caller = quorvel::nmh::extension_id_of_origin(*options->caller_origin);
  quorvel::nmh::Host host(std::move(store), std::move(caller));
  quorvel::base::FdChunkReader in(0);
  quorvel::nmh::FdFrameOutput out(1);
  host.serve(in, out);
  return 0;
}
