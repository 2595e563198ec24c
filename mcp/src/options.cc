/*
 * Turns the argument list into Options using the same mcp_arguments reading that decides whether
 * an agent's entry starts this server. The store path comes from --db, which also marks the store
 * as named by that option, or else from the injected resolver.
 */
#include "options.h"

#include "clients/mcp_arguments.h"

namespace quorvel::mcp {

Result<Options> parse_options(const std::vector<std::string>& args,
                              Result<std::filesystem::path> (*default_db_path)()) {
  auto parsed = clients::mcp_arguments::parse(args);
  if (!parsed) return fail(std::move(parsed.error()));
  Options opts{.db_path = {}, .client = parsed->client, .default_max_chars = parsed->default_max_chars};
  if (parsed->db) {
    opts.db_path = std::move(*parsed->db);
    opts.db_named_by = store::StoreNamedBy::kDbOption;
  } else {
    auto path = default_db_path();
    // The resolver's own error is replaced by this fixed message, which main prints after the
    // program name.
    if (!path) return fail("cannot resolve db path");
    opts.db_path = std::move(*path);
  }
  return opts;
}

}  // namespace quorvel::mcp
