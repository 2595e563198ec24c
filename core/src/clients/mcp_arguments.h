// The command line of the context server, quorvel-mcp.
//
// One reading serves the server, which refuses to start on a command line it
// does not accept, and the check of an agent's entry, which counts only an
// argument list the server would accept. `--db PATH`, `--client AGENT` (one
// of the four MCP-capable agents) and `--default-max-chars N` (2048 to
// 32000); each option takes the next argument as its value, whatever it is,
// a repeated option overrides the earlier one, and anything else (a joined
// `--db=PATH` too) is refused. The first error ends the parsing; its message
// is what the server prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "store/model.h"

namespace quorvel::clients::mcp_arguments {

inline constexpr uint64_t kMinMaxChars = 2048;
inline constexpr uint64_t kMaxMaxChars = 32000;

// What the arguments give; an option not given is absent.
struct Arguments {
  std::optional<std::filesystem::path> db;
  std::optional<store::SourceId> client;
  std::optional<uint64_t> default_max_chars;
};

// `args` excludes the program name.
Result<Arguments> parse(std::span<const std::string> args);

}  // namespace quorvel::clients::mcp_arguments
