// Ending the context server on SIGTERM, SIGINT and SIGHUP.
//
// Clients stop their servers with these signals, and a store copy holds the
// conversations' text, so the copy must not outlive the process. `install`
// routes the three signals to a self-pipe whose read end the input reader
// watches: the loop ends before it takes the next message, after the tool
// call in progress has released (deleted) its copy. `received` then names
// the signal and `reraise` ends the process with it, as the default action
// would have. SIGPIPE is ignored, so a client gone away is a failed write.
//
// The pipe and the signal number live in process-wide slots, since a signal
// handler can reach nothing else; `install` is called once, from main.
#pragma once

#include "error.h"

namespace quorvel::mcp {

class StopSignals {
 public:
  // Installs the handlers; the result is the descriptor to watch.
  static Result<int> install();
  // The signal that asked the server to stop, or 0.
  static int received();
  // Restores the default action of `sig` and raises it.
  [[noreturn]] static void reraise(int sig);
};

}  // namespace quorvel::mcp
