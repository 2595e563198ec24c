// quorvel-scan: scans this machine's local agents into the store and prints
// the report.
//
//   quorvel-scan [--db PATH] [--enable all|SLUG,...]
//   quorvel-scan --help
//
// Opens the store at PATH (default: quorvel.db in the data directory),
// switches the named local sources on (`all`: the six local agents), scans
// every enabled local source with the roots from the environment, and prints
// the ScanReport as one line of JSON. When no local source is switched on it
// says so on standard error (and still prints the empty report). A bad
// command line prints one line to standard error and exits with status 2; a
// store that cannot be opened or a scan run that cannot start prints the
// cause to standard error and exits with status 1. A source whose scan
// failed (an agent's folder or the folder of its sessions that could not be
// read, a store that refused writes or stayed locked) does not stop the
// others: after the report, each such source is printed with its cause
// ("quorvel-scan: claude_code: ...") to standard error, and the status is
// 1. Each file or folder a scan skipped (a link, a file over the size limit
// or changing while it was read) is printed there too ("quorvel-scan:
// claude_code: skipped: ..."); it alone leaves the status 0. Each of these
// is one line: the paths in it show control characters escaped
// (base::utf8::escape_controls). --help prints the usage and touches no
// store.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "sources/source_paths.h"
#include "sources/source_scan.h"
#include "store/db.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

struct Options {
  std::optional<fs::path> db;
  std::vector<store::SourceId> enable;
  bool help = false;
};

// The slugs of the six local agents, separated by ", ".
std::string local_slugs() {
  std::string out;
  for (store::SourceId s : store::SourceId::all()) {
    if (!sources::has_local_store(s)) continue;
    if (!out.empty()) out += ", ";
    out += s.as_str();
  }
  return out;
}

std::string usage() {
  return fmt::format(
      "usage: quorvel-scan [--db PATH] [--enable all|SLUG[,SLUG...]]\n"
      "       quorvel-scan --help\n"
      "\n"
      "Scans this machine's local agents into the Quorvel store and prints the report\n"
      "as one line of JSON.\n"
      "\n"
      "  --db PATH      the store file (default: quorvel.db in $QUORVEL_DATA_DIR, else\n"
      "                 in $XDG_DATA_HOME/Quorvel or ~/.local/share/Quorvel)\n"
      "  --enable LIST  switch these local sources on before scanning; they stay on.\n"
      "                 `all`, or slugs separated by commas:\n"
      "                 {}\n"
      "\n"
      "Every source starts switched off: without --enable only the sources switched\n"
      "on before (here, or with the switches of the desktop application's source\n"
      "list) are scanned.\n",
      local_slugs());
}

// The local sources named by `list`: "all", or slugs separated by commas.
Result<std::vector<store::SourceId>> local_sources(std::string_view list) {
  std::vector<store::SourceId> out;
  if (list == "all") {
    for (store::SourceId s : store::SourceId::all()) {
      if (sources::has_local_store(s)) out.push_back(s);
    }
    return out;
  }
  while (true) {
    size_t comma = list.find(',');
    std::string_view slug = list.substr(0, comma);
    auto source = store::SourceId::from_str(slug);
    if (!source) return fail(source.error());
    if (!sources::has_local_store(*source))
      return fail(fmt::format("not a local source: {}", slug));
    out.push_back(*source);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

Result<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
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

// Whether every local source is switched off in the store.
Result<bool> nothing_switched_on(store::QuorvelDb& store) {
  auto list = store.list_sources_filtered();
  if (!list) return fail(list.error());
  for (const store::AppSourceInfo& source : *list) {
    if (source.enabled && sources::has_local_store(source.id)) return false;
  }
  return true;
}

int run(const Options& options) {
  fs::path path;
  if (options.db) {
    path = *options.db;
  } else {
    auto fallback = store::default_db_path();
    if (!fallback) {
      fmt::print(stderr, "quorvel-scan: {}\n", fallback.error().full());
      return 1;
    }
    path = *fallback;
  }
  auto store = store::QuorvelDb::open_read_write(
      path, store::kDefaultLockWait, options.db ? store::StoreNamedBy::kDbOption : store::StoreNamedBy::kDataDir);
  if (!store) {
    fmt::print(stderr, "quorvel-scan: {}: {}\n", store::kOpenStoreFailed, store.error().full());
    return 1;
  }
  for (store::SourceId source : options.enable) {
    if (auto s = store->set_source_enabled(source, true); !s) {
      fmt::print(stderr, "quorvel-scan: enable {}: {}\n", source.as_str(), s.error().full());
      return 1;
    }
  }
  if (auto none = nothing_switched_on(*store); !none) {
    fmt::print(stderr, "quorvel-scan: {}\n", none.error().full());
    return 1;
  } else if (*none) {
    fmt::print(stderr,
               "quorvel-scan: no local source is switched on, so nothing is scanned; "
               "pass --enable all or --enable SLUG,... ({})\n",
               local_slugs());
  }
  auto report = sources::scan_local_sources(*store, sources::SourcePaths::from_env());
  if (!report) {
    fmt::print(stderr, "quorvel-scan: {}\n", report.error().full());
    return 1;
  }
  fmt::print("{}\n", base::json::dump_ordered(report->to_json()));
  std::fflush(stdout);
  for (const store::SourceScanProblem& problem : report->problems) {
    fmt::print(stderr, "quorvel-scan: {}\n", problem.line());
  }
  return report->any_failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_args(argc, argv);
  if (!options) {
    fmt::print(stderr, "quorvel-scan: {}\n", options.error().message());
    return 2;
  }
  if (options->help) {
    fmt::print("{}", usage());
    return 0;
  }
  return run(*options);
}
