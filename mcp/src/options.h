// The context server's command line.
//
// `--db PATH`, `--client AGENT` (one of the four MCP-capable agents) and
// `--default-max-chars N` (2048 to 32000); each option takes the next
// argument as its value, a repeated option overrides the earlier one, and
// anything else is refused. The first error ends the parsing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/model.h"

namespace quorvel::mcp {

struct Options {
  std::filesystem::path db_path;
  std::optional<store::SourceId> client;
  std::optional<uint64_t> default_max_chars;
};

inline constexpr uint64_t kMinMaxChars = 2048;
inline constexpr uint64_t kMaxMaxChars = 32000;

// `args` excludes the program name. Without --db the default store path is
// used; `default_db_path` supplies it (injected for tests).
Result<Options> parse_options(const std::vector<std::string>& args,
                              Result<std::filesystem::path> (*default_db_path)());

}  // namespace quorvel::mcp
