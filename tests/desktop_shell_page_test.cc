// The embedded page: the build's check of the page build, the script hash,
// Brotli decoding, the path fallback and the policy merge.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "csp.h"
#include "dist_check.h"
#include "file_test_util.h"
#include "page_files.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Path to the real page build of the desktop app, relative to the test data. EmbeddedPageTest
// reads it with read_dist and fails if it has not been built.
const fs::path kDistDir = fs::path(QUORVEL_TEST_DATA) / "../../apps/desktop/dist";

// A page that loads exactly one module script and one style sheet from /assets. This is the shape
// read_dist accepts, and the names match kGoodFiles.
constexpr std::string_view kPage =
    "<!doctype html><html lang=\"en\"><head>"
    "<script type=\"module\" crossorigin src=\"/assets/index-AbC_1.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-x-Y.css\"></head>"
    "<body><div id=\"root\"></div></body></html>";

// Writes a page build with the given files (path -> content).
fs::path write_dist(const fs::path& root,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  // Each call writes its own dist folder under the given root, so cases that use separate
  // temporary folders never see each other's files.
  const fs::path dir = root / "dist";
  fs::create_directories(dir);
  for (const auto& [path, text] : files) write_file(dir / path, text);
  return dir;
}

// The only accepted layout: the page, the script it loads, and the style sheet it links.
const std::vector<std::pair<std::string, std::string>> kGoodFiles = {
    {"index.html", std::string(kPage)},
    {"assets/index-AbC_1.js", "console.log(1);\n"},
    {"assets/index-x-Y.css", "body{}\n"},
};

TEST(DistCheckTest, AcceptsOnePageOneScriptOneStyleSheet) {
  auto tmp = testing::make_temp_dir();
  auto dist = read_dist(write_dist(tmp.path(), kGoodFiles));
  ASSERT_TRUE(dist) << dist.error().full();
  // read_dist reports each file by its URL path, beginning with "/", together with its exact
  // bytes.
  EXPECT_EQ(dist->page.path, "/index.html");
  EXPECT_EQ(dist->page.bytes, kPage);
  EXPECT_EQ(dist->script.path, "/assets/index-AbC_1.js");
  EXPECT_EQ(dist->script.bytes, "console.log(1);\n");
  EXPECT_EQ(dist->style.path, "/assets/index-x-Y.css");
}

TEST(DistCheckTest, RefusesEveryOtherPageBuild) {
  // Copies the files, removes the entry at index drop if it exists, and appends extra. kKeepAll
  // (99) is past the three entries, so nothing is removed. For example, with(kGoodFiles, 2, {})
  // removes the style sheet.
  auto with = [](std::vector<std::pair<std::string, std::string>> files, size_t drop,
                 std::vector<std::pair<std::string, std::string>> extra) {
    if (drop < files.size()) files.erase(files.begin() + static_cast<long>(drop));
    files.insert(files.end(), extra.begin(), extra.end());
    return files;
  };
  const size_t kKeepAll = 99;
  // Each case changes kGoodFiles in one way. Every change to the set of files gives "must hold
  // exactly". "a page that loads another script" keeps a valid layout, but the script's name no
  // longer matches the page's tag, so it gives "does not load". An inline script appended to the
  // page gives "inline script". The expected text only has to appear somewhere in full().
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {"a fourth file", with(kGoodFiles, kKeepAll, {{"assets/index-AbC_1.js.map", "{}"}}),
       "must hold exactly"},
      {"a second script", with(kGoodFiles, kKeepAll, {{"assets/index-Zz.js", ""}}),
       "must hold exactly"},
      {"no style sheet", with(kGoodFiles, 2, {}), "must hold exactly"},
      {"no page", with(kGoodFiles, 0, {{"main.html", std::string(kPage)}}), "must hold exactly"},
      {"a script outside assets", with(kGoodFiles, 1, {{"index-AbC_1.js", ""}}),
       "must hold exactly"},
      {"a page that loads another script",
       with(kGoodFiles, 1, {{"assets/index-Other.js", ""}}), "does not load"},
      {"an inline script",
       with(kGoodFiles, 0,
            {{"index.html", std::string(kPage) + "<script>alert(1)</script>"}}),
       "inline script"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so files from one case never count in the next.
    auto tmp = testing::make_temp_dir();
    auto dist = read_dist(write_dist(tmp.path(), c.files));
    ASSERT_FALSE(dist) << c.name;
    EXPECT_NE(dist.error().full().find(c.error), std::string::npos)
        << c.name << ": " << dist.error().full();
  }
}

TEST(DistCheckTest, RefusesAMissingFolderAndSymbolicLinks) {
  auto tmp = testing::make_temp_dir();
  // message() holds only the outermost text, so the hint to build the page must be in that outer
  // error.
  auto missing = read_dist(tmp.path() / "dist");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("is missing: build the page first"), std::string::npos)
      << missing.error().message();

  const fs::path dir = write_dist(tmp.path(), kGoodFiles);
  // The style sheet is replaced by a link to a valid regular file outside dist. read_dist still
  // refuses it, because it checks the entry itself rather than the file the link points to.
  write_file(tmp.path() / "elsewhere.css", "body{}");
  fs::remove(dir / "assets/index-x-Y.css");
  fs::create_symlink(tmp.path() / "elsewhere.css", dir / "assets/index-x-Y.css");
  auto linked = read_dist(dir);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().full().find("not a regular file"), std::string::npos);
}

TEST(ScriptSourceTest, IsTheBase64OfTheSha256Digest) {
  // SHA-256 of the empty string and of "abc" (FIPS 180-2), in Base64.
  EXPECT_EQ(script_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // A 32-byte digest is 44 Base64 characters, one of them '=' padding. Adding 7 for "sha256-" and
  // 2 for the quotes gives 53 for any input.
  EXPECT_EQ(script_source("anything").size(), 53u);
}

// embedded_page() is built into the binary. Each of its three files must decompress to the
// matching file of the current page build, and must be smaller than it, so an out-of-date or
// uncompressed embedded copy fails here.
TEST(EmbeddedPageTest, FilesDecodeToThePageBuild) {
  const EmbeddedPage& page = embedded_page();
  ASSERT_EQ(page.files.size(), 3u);
  auto dist = read_dist(kDistDir);
  ASSERT_TRUE(dist) << dist.error().full();
  for (const DistFile* file : {&dist->page, &dist->script, &dist->style}) {
    // Finds the embedded file by its path, using EmbeddedFile::path as the projection.
    auto it = std::ranges::find(page.files, file->path, &EmbeddedFile::path);
    ASSERT_NE(it, page.files.end()) << file->path;
    EXPECT_LT(it->brotli.size(), file->bytes.size()) << file->path << " is compressed";
    auto decoded = brotli_decompress(it->brotli);
    ASSERT_TRUE(decoded) << decoded.error().full();
    EXPECT_TRUE(*decoded == file->bytes) << file->path;
  }
}

TEST(EmbeddedPageTest, DamagedStreamsAreRefused) {
  // Takes a real stream from the embedded page. Cutting it in half, changing one byte with XOR
  // 0x55 a third of the way in, or adding a byte at the end must each be refused. So decompression
  // needs a complete, intact stream with nothing after it.
  const std::string_view stream = embedded_page().files[1].brotli;
  EXPECT_FALSE(brotli_decompress(stream.substr(0, stream.size() / 2)));
  std::string flipped(stream);
  flipped[flipped.size() / 3] ^= 0x55;
  EXPECT_FALSE(brotli_decompress(flipped));
  EXPECT_FALSE(brotli_decompress(std::string(stream) + "x"));
  auto empty = brotli_decompress("\x3f");  // the stream of zero bytes
  ASSERT_TRUE(empty);
  // An empty result is a success, which is different from a failed decode.
  EXPECT_EQ(*empty, "");
}

TEST(EmbeddedPageTest, ServedScriptHashIsInThePagePolicy) {
  // load decompresses each file and attaches the policy. The script is found by its media type.
  auto files = PageFiles::load(embedded_page(), kPagePolicy);
  ASSERT_TRUE(files) << files.error().full();
  const ServedFile* script = nullptr;
  for (const auto& f : files->files()) {
    if (f.media_type == "text/javascript") script = &f;
  }
  ASSERT_NE(script, nullptr);
  ASSERT_EQ(embedded_page().script_sources.size(), 1u);
  // The hash of the script body as served must equal the one script source that embedded_page()
  // carries.
  const std::string hash = script_source(script->body);
  EXPECT_EQ(embedded_page().script_sources[0], hash);

  const ServedFile* page = files->serve("/");
  ASSERT_EQ(page->path, "/index.html");
  ASSERT_TRUE(page->policy);
  // The page's policy is kPagePolicy followed by a script-src with 'self' and then the hash.
  EXPECT_EQ(*page->policy, std::string(kPagePolicy) + "; script-src 'self' " + hash);
  EXPECT_FALSE(script->policy) << "only HTML files carry the policy";
}

TEST(PageFilesTest, PathsFallBackToThePage) {
  // This source is not the hash of the script below. load still accepts it, and its value only
  // ends up in the policy.
  static const std::string_view kSources[] = {"'sha256-x'"};
  static const EmbeddedFile kFiles[] = {
      // Brotli streams of one uncompressed meta-block.
      {"/index.html", "\x0f\x05\x80" "<p>page</p>" "\x03"},
      {"/about.html", "\x0f\x05\x80" "<p>more</p>" "\x03"},
      {"/docs/index.html", "\x0f\x05\x80" "<p>docs</p>" "\x03"},
      {"/assets/index-a.js", "\x8f\x03\x80" "let a=1;" "\x03"},
      {"/assets/index-a.css", "\x8f\x02\x80" "p{c:1}" "\x03"},
  };
  // The policy given here has no script-src, so the merge appends one.
  auto files = PageFiles::load(EmbeddedPage{kFiles, kSources, {}}, "default-src 'self'");
  ASSERT_TRUE(files) << files.error().full();

  // Served results: an exact path gives that file, and an empty path or "/" gives /index.html.
  // "/about" gives /about.html, and "/docs" or "/docs/" gives /docs/index.html. Every other
  // request, including an unknown asset, a different case, a trailing slash after a file, a ".."
  // path or a favicon, gives the page. serve never returns null for these requests.
  struct Case {
    std::string_view request, served, media_type;
  } cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/index-a.js", "/assets/index-a.js", "text/javascript"},
      {"/assets/index-a.css", "/assets/index-a.css", "text/css"},
      {"/assets/index-b.js", "/index.html", "text/html"},
      {"/ASSETS/index-a.js", "/index.html", "text/html"},
      {"/assets/index-a.js/", "/index.html", "text/html"},
      {"/../index.html", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const ServedFile* f = files->serve(c.request);
    ASSERT_NE(f, nullptr) << c.request;
    EXPECT_EQ(f->path, c.served) << c.request;
    EXPECT_EQ(f->media_type, c.media_type) << c.request;
  }
  // body holds the decompressed bytes, not the Brotli stream.
  EXPECT_EQ(files->serve("/about")->body, "<p>more</p>");
  EXPECT_EQ(*files->serve("/about")->policy, "default-src 'self'; script-src 'self' 'sha256-x'");
}

// Rules shown by these cases. With no script-src, one is appended at the end with 'self' and the
// sources. An existing 'self' is not added twice. An existing script-src keeps its place and its
// own sources, and the new ones go after them. Directive names match regardless of case, and a
// source already present is not repeated. Extra spaces and empty directives are dropped. With no
// sources, only 'self' is added. script-src-elem counts as a different directive. An empty policy
// gives just the script-src.
TEST(CspTest, ScriptSourcesAreMergedIntoScriptSrc) {
  const std::string_view hash[] = {"'sha256-h'"};
  const std::string_view two[] = {"'sha256-h'", "'sha256-i'"};
  struct Case {
    std::string_view policy;
    std::span<const std::string_view> sources;
    std::string_view merged;
  } cases[] = {
      {"default-src 'self'", hash, "default-src 'self'; script-src 'self' 'sha256-h'"},
      {"default-src 'self'; script-src 'self'", hash,
       "default-src 'self'; script-src 'self' 'sha256-h'"},
      {"script-src https://a.example; img-src data:", hash,
       "script-src https://a.example 'self' 'sha256-h'; img-src data:"},
      {"SCRIPT-SRC 'sha256-h'", two, "SCRIPT-SRC 'sha256-h' 'self' 'sha256-i'"},
      {"  default-src 'self' ;; style-src 'unsafe-inline'  ", {},
       "default-src 'self'; style-src 'unsafe-inline'; script-src 'self'"},
      {"script-src-elem 'none'", hash, "script-src-elem 'none'; script-src 'self' 'sha256-h'"},
      {"", hash, "script-src 'self' 'sha256-h'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_script_sources(c.policy, c.sources), c.merged) << c.policy;
  }
}

// The configured directives must come first and in this order, and the four restrictive ones must
// be present somewhere in the policy.
TEST(CspTest, PagePolicyKeepsTheConfiguredDirectives) {
  EXPECT_TRUE(kPagePolicy.starts_with(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "));
  for (auto directive : {"object-src 'none'", "base-uri 'none'", "form-action 'none'",
                         "frame-ancestors 'none'"}) {
    EXPECT_NE(kPagePolicy.find(directive), std::string_view::npos) << directive;
  }
}

}  // namespace
}  // namespace quorvel::desktop
