// How the context server meets the signals that stop it.
//
// The server reads the store in place and writes no file, so nothing is
// left to clean up when it stops: SIGTERM, SIGINT and SIGHUP keep their
// default action, which ends the process at once in any state, a reply
// blocked on a client that does not read included. `install` restores that
// action and unblocks the three, whatever the parent left in place, and
// ignores SIGPIPE, so a client gone away is a failed write.
#pragma once

#include "base/error.h"

namespace quorvel::mcp {

class StopSignals {
 public:
  static Status install();
};

}  // namespace quorvel::mcp
