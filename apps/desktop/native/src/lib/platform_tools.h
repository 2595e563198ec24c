// Running the platform's command-line tools under their bounds.
//
// Shared by the macOS and Linux platforms: every tool is looked up on the
// PATH taken at start-up and runs under the limit of its kind; a tool that
// cannot be started, fails or overruns its bound is a plain "no".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_runner.h"
#include "platform.h"

namespace quorvel::desktop {

inline base::subprocess::RunOptions tool_options(const DesktopEnv& env,
                                                 std::chrono::milliseconds limit) {
  base::subprocess::RunOptions options;
  options.search_path = env.path;
  options.time_limit = limit;
  return options;
}

// Whether the tool ran and exited with status 0.
inline bool run_tool(const std::vector<std::string>& argv,
                     const base::subprocess::RunOptions& options) {
  auto run = base::subprocess::run(argv, options);
  return run && run->succeeded();
}

// Whether the tool took all of `text` on its standard input and exited
// with status 0.
inline bool pipe_to_tool(const std::vector<std::string>& argv, std::string_view text,
                         base::subprocess::RunOptions options) {
  options.input = std::string(text);
  auto run = base::subprocess::run(argv, options);
  return run && run->succeeded() && run->input_written;
}

}  // namespace quorvel::desktop
