// quorvel-mcp: the context server, an MCP server on standard input and output.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "server.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
  // Should this fail, the server still serves with the actions it inherited.
  (void)quorvel::mcp::StopSignals::install();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto options = quorvel::mcp::parse_options(args, &quorvel::store::default_db_path);
  if (!options) {
    fmt::print(stderr, "quorvel-mcp: {}\n", options.error().message());
    return 2;
  }
  // Why the store cannot be opened goes where an agent's MCP log shows it.
  quorvel::mcp::McpServer server(std::move(*options),
                                 [](std::string_view line) { (void)quorvel::base::write_all(2, line); });
  quorvel::base::FdChunkReader in(0);
  quorvel::mcp::serve(server, in, 1);
  return 0;
}
