// quorvel-scan: scans this machine's local agents into the store and prints
// the report.
//
//   quorvel-scan [--db PATH] [--enable all|SLUG,...]
//
// Opens the store at PATH (default: quorvel.db in the data directory),
// switches the named local sources on (`all`: the six local agents), scans
// every enabled local source with the roots from the environment, and prints
// the ScanReport as one line of JSON. A bad command line prints one line to
// standard error and exits with status 2; a store that cannot be opened, a
// scan run that cannot start, or one the store stopped by refusing writes
// (full disk, I/O error; the report is printed all the same) prints the
// cause to standard error and exits with status 1.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db.h"
#include "error.h"
#include "json.h"
#include "source_paths.h"
#include "source_scan.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

struct Options {
  std::optional<fs::path> db;
  std::vector<SourceId> enable;
};

// The local sources named by `list`: "all", or slugs separated by commas.
Result<std::vector<SourceId>> local_sources(std::string_view list) {
  std::vector<SourceId> out;
  if (list == "all") {
    for (SourceId s : SourceId::all()) {
      if (has_local_store(s)) out.push_back(s);
    }
    return out;
  }
  while (true) {
    size_t comma = list.find(',');
    std::string_view slug = list.substr(0, comma);
    auto source = SourceId::from_str(slug);
    if (!source) return fail(source.error());
    if (!has_local_store(*source)) return fail(fmt::format("not a local source: {}", slug));
    out.push_back(*source);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

Result<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg != "--db" && arg != "--enable") return fail(fmt::format("unknown argument: {}", arg));
    if (i + 1 >= argc) return fail(fmt::format("{} needs a value", arg));
    std::string_view value = argv[++i];
    if (arg == "--db") {
      if (value.empty()) return fail("--db needs a value");
      o.db = fs::path(value);
    } else {
      auto sources = local_sources(value);
      if (!sources) return fail(sources.error());
      o.enable.insert(o.enable.end(), sources->begin(), sources->end());
    }
  }
  return o;
}

int run(const Options& options) {
  fs::path path;
  if (options.db) {
    path = *options.db;
  } else {
    auto fallback = db::default_db_path();
    if (!fallback) {
      fmt::print(stderr, "quorvel-scan: {}\n", fallback.error().full());
      return 1;
    }
    path = *fallback;
  }
  auto store = QuorvelDb::open_read_write(path);
  if (!store) {
    fmt::print(stderr, "quorvel-scan: open {}: {}\n", path.string(), store.error().full());
    return 1;
  }
  for (SourceId source : options.enable) {
    if (auto s = store->set_source_enabled(source, true); !s) {
      fmt::print(stderr, "quorvel-scan: enable {}: {}\n", source.as_str(), s.error().full());
      return 1;
    }
  }
  auto report = sources::scan_local_sources(*store, SourcePaths::from_env());
  if (!report) {
    fmt::print(stderr, "quorvel-scan: {}\n", report.error().full());
    return 1;
  }
  fmt::print("{}\n", json::dump_ordered(report->to_json()));
  if (report->stopped_by) {
    std::fflush(stdout);
    fmt::print(stderr, "quorvel-scan: {}\n", report->stopped_by->full());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_args(argc, argv);
  if (!options) {
    fmt::print(stderr, "quorvel-scan: {}\n", options.error().message());
    return 2;
  }
  return run(*options);
}
