// quorvel-embed-page DIST COMPRESSED OUT
//
// The build step that embeds the page build: checks DIST (dist_check.h),
// takes each file's Brotli form from COMPRESSED/<path>.br (written by the
// `brotli` tool), checks that it decodes to the file, and writes the C++
// source of `embedded_page()` to OUT. Any problem is one line on standard
// error and exit status 1; OUT is then left as it was.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dist_check.h"
#include "page_files.h"

namespace {

namespace fs = std::filesystem;
using quorvel::Error;
using quorvel::Result;

Result<std::string> compressed_form(const fs::path& dir, const quorvel::desktop::DistFile& file) {
  const fs::path path = dir / (file.path.substr(1) + ".br");
  std::ifstream in(path, std::ios::binary);
  if (!in) return quorvel::fail("missing " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  auto decoded = quorvel::desktop::brotli_decompress(bytes.str());
  if (!decoded) return quorvel::fail(Error::wrap("cannot decode " + path.string(), decoded.error()));
  if (*decoded != file.bytes) return quorvel::fail(path.string() + " does not decode to " + file.path);
  return bytes.str();
}

int die(const Error& e) {
  std::fprintf(stderr, "quorvel-embed-page: %s\n", e.full().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: quorvel-embed-page DIST COMPRESSED OUT\n");
    return 2;
  }
  const fs::path dist_dir = argv[1], compressed_dir = argv[2], out = argv[3];

  auto dist = quorvel::desktop::read_dist(dist_dir);
  if (!dist) return die(dist.error());
  quorvel::desktop::CompressedPage page{&*dist, {}, {}, {}};
  for (auto [file, slot] : {std::pair{&dist->page, &page.page_brotli},
                            std::pair{&dist->script, &page.script_brotli},
                            std::pair{&dist->style, &page.style_brotli}}) {
    auto bytes = compressed_form(compressed_dir, *file);
    if (!bytes) return die(bytes.error());
    *slot = std::move(*bytes);
  }

  const fs::path tmp = out.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << quorvel::desktop::embedded_page_source(page);
    if (!o.flush()) return die(Error("cannot write " + tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, out, ec);
  if (ec) return die(Error("cannot write " + out.string() + ": " + ec.message()));
  return 0;
}
