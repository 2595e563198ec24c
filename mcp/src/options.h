// The context server's command line.
//
// The arguments are read by clients/mcp_arguments.h, the same reading that
// decides whether an agent's entry would start this server; without `--db`
// the store is in its default place. How the store was named decides what
// the server advises when it refuses a store reached through a link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::mcp {

struct Options {
  std::filesystem::path db_path;
  std::optional<store::SourceId> client;
  std::optional<uint64_t> default_max_chars;
  store::StoreNamedBy db_named_by = store::StoreNamedBy::kDataDir;
};

// `args` excludes the program name. Without --db the default store path is
// used; `default_db_path` supplies it (injected for tests).
Result<Options> parse_options(const std::vector<std::string>& args,
                              Result<std::filesystem::path> (*default_db_path)());

}  // namespace quorvel::mcp
