/*
 * Sets the process-wide signal actions at start-up. SIGPIPE is ignored, then each stop signal is
 * reset to its default and collected into a set that is unblocked at the end. The first call that
 * fails ends install with its errno, leaving the earlier steps in effect.
 */
#include "stop_signals.h"

#include <cerrno>
#include <csignal>

namespace quorvel::mcp {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

Status set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, nullptr) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace

Status StopSignals::install() {
  if (auto s = set_action(SIGPIPE, SIG_IGN); !s) return s;
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kStopSignals) {
    if (auto s = set_action(sig, SIG_DFL); !s) return s;
    sigaddset(&stop, sig);
  }
  if (::sigprocmask(SIG_UNBLOCK, &stop, nullptr) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace quorvel::mcp
