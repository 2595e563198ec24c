#include "stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace quorvel::mcp {
namespace {

volatile std::sig_atomic_t g_received = 0;
int g_wake_write_fd = -1;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  if (g_received == 0) g_received = sig;
  const char byte = 1;
  (void)!::write(g_wake_write_fd, &byte, 1);  // the pipe is non-blocking
  errno = saved;
}

}  // namespace

Result<int> StopSignals::install() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return fail(Error::from_errno(errno));
  int fds[2];
  if (::pipe(fds) != 0) return fail(Error::from_errno(errno));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  g_wake_write_fd = fds[1];
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  for (int sig : kStopSignals) sigaddset(&stop.sa_mask, sig);
  stop.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) {
    if (::sigaction(sig, &stop, nullptr) != 0) return fail(Error::from_errno(errno));
  }
  return fds[0];
}

int StopSignals::received() { return g_received; }

void StopSignals::reraise(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace quorvel::mcp
