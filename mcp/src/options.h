// The context server's command line.
//
// The arguments are read by clients/mcp_arguments.h, the same reading that
// decides whether an agent's entry would start this server; without `--db`
// the store is in its default place.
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

// `args` excludes the program name. Without --db the default store path is
// used; `default_db_path` supplies it (injected for tests).
Result<Options> parse_options(const std::vector<std::string>& args,
                              Result<std::filesystem::path> (*default_db_path)());

}  // namespace quorvel::mcp
