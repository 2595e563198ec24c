// quorvel-scan: the command-line entry to the store.
//
// For now it reports where the store lives and which programs sit beside it;
// scanning the local agents' stores arrives with the scanner.
#include <csignal>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "db.h"

int main(int /*argc*/, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto path = quorvel::db::default_db_path();
  if (!path) {
    fmt::print(stderr, "quorvel-scan: {}\n", path.error().full());
    return 1;
  }
  fmt::print("Quorvel {}\nstore: {}\n", QUORVEL_VERSION, path->string());
  std::error_code ec;
  auto self = std::filesystem::canonical("/proc/self/exe", ec);
  std::filesystem::path build = ec ? std::filesystem::path(argv[0]).parent_path()
                                   : self.parent_path().parent_path();
  for (const char* rel : {"tools/quorvel-scan", "mcp/quorvel-mcp", "nmh/quorvel-nmh",
                          "apps/desktop/native/quorvel-desktop"}) {
    auto p = build / rel;
    if (std::filesystem::exists(p, ec)) fmt::print("built: {}\n", p.string());
  }
  return 0;
}
