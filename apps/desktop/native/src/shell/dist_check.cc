#include "dist_check.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace quorvel::desktop {

namespace fs = std::filesystem;

namespace {

const RE2& script_name() {
  static const RE2 re(R"(assets/index-[A-Za-z0-9_-]+\.js)");
  return re;
}

const RE2& style_name() {
  static const RE2 re(R"(assets/index-[A-Za-z0-9_-]+\.css)");
  return re;
}

// Every entry under `dir`, relative, with "/" separators; a symbolic link
// or other non-regular entry is refused.
Result<std::vector<std::string>> list_files(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    const auto rel = it->path().lexically_relative(dir).generic_string();
    if (!fs::is_regular_file(status)) return fail(fmt::format("{} is not a regular file", rel));
    files.push_back(rel);
  }
  if (ec) return fail(Error::from_errno(fmt::format("read {}", dir.string()), ec.value()));
  std::ranges::sort(files);
  return files;
}

Result<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string describe(const std::vector<std::string>& files) {
  if (files.empty()) return "nothing";
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + f;
  return out;
}

bool loads(std::string_view html, std::string_view attribute, std::string_view path) {
  return html.find(fmt::format("{}=\"{}\"", attribute, path)) != std::string_view::npos;
}

// Whether a script element of the page has a body of its own.
bool has_inline_script(std::string_view html) {
  static const RE2 script(R"((?is)<script\b[^>]*>(.*?)</script)");
  re2::StringPiece input(html.data(), html.size());
  std::string body;
  while (RE2::FindAndConsume(&input, script, &body)) {
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Result<DistPage> read_dist(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return fail(fmt::format("the page build {} is missing: build the page first "
                            "(npm run build in apps/desktop/web, or make web-build)",
                            dir.string()));
  }
  auto files = list_files(dir);
  if (!files) return fail(Error::wrap("the page build is unreadable", files.error()));

  const auto script = std::ranges::find_if(
      *files, [](const std::string& f) { return RE2::FullMatch(f, script_name()); });
  const auto style = std::ranges::find_if(
      *files, [](const std::string& f) { return RE2::FullMatch(f, style_name()); });
  const bool has_page = std::ranges::find(*files, "index.html") != files->end();
  if (files->size() != 3 || !has_page || script == files->end() || style == files->end()) {
    return fail(fmt::format("the page build {} must hold exactly index.html, "
                            "assets/index-*.js and assets/index-*.css; it holds {}",
                            dir.string(), describe(*files)));
  }

  DistPage page;
  for (auto [file, rel] : {std::pair{&page.page, std::string("index.html")},
                           std::pair{&page.script, *script}, std::pair{&page.style, *style}}) {
    auto bytes = read_bytes(dir / rel);
    if (!bytes) return fail(bytes.error());
    *file = DistFile{"/" + rel, std::move(*bytes)};
  }
  if (!loads(page.page.bytes, "src", page.script.path) ||
      !loads(page.page.bytes, "href", page.style.path)) {
    return fail(fmt::format("the page build's index.html does not load {} and {}",
                            page.script.path, page.style.path));
  }
  if (has_inline_script(page.page.bytes)) {
    return fail("the page build's index.html holds an inline script");
  }
  return page;
}

std::string script_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return fmt::format("'sha256-{}'", b64);
}

namespace {

// A C++ string literal of `bytes`, in lines of octal escapes.
std::string literal(std::string_view bytes) {
  std::string out = "\n    \"";
  size_t on_line = 0;
  for (unsigned char c : bytes) {
    if (on_line == 32) {
      out += "\"\n    \"";
      on_line = 0;
    }
    out += fmt::format("\\{:03o}", c);
    ++on_line;
  }
  out += '"';
  return out;
}

}  // namespace

std::string embedded_page_source(const CompressedPage& c) {
  const DistPage& d = *c.dist;
  std::string out;
  out += "// Generated at build time from the page build; do not edit.\n";
  out += "#include \"page_files.h\"\n\n";
  out += "namespace quorvel::desktop {\nnamespace {\n\n";
  out += fmt::format("constexpr char kPage[] = {};\n", literal(c.page_brotli));
  out += fmt::format("constexpr char kScript[] = {};\n", literal(c.script_brotli));
  out += fmt::format("constexpr char kStyle[] = {};\n\n", literal(c.style_brotli));
  out += "constexpr EmbeddedFile kFiles[] = {\n";
  out += fmt::format("    {{\"{}\", {{kPage, sizeof kPage - 1}}}},\n", d.page.path);
  out += fmt::format("    {{\"{}\", {{kScript, sizeof kScript - 1}}}},\n", d.script.path);
  out += fmt::format("    {{\"{}\", {{kStyle, sizeof kStyle - 1}}}},\n", d.style.path);
  out += "};\n\n";
  out += fmt::format("constexpr std::string_view kScriptSources[] = {{\"{}\"}};\n",
                     script_source(d.script.bytes));
  out += fmt::format("constexpr HtmlScriptSources kHtmlScriptSources[] = {{{{\"{}\", {{}}}}}};\n\n",
                     d.page.path);
  out += "}  // namespace\n\n";
  out += "const EmbeddedPage& embedded_page() {\n";
  out += "  static const EmbeddedPage page{kFiles, kScriptSources, kHtmlScriptSources};\n";
  out += "  return page;\n}\n\n";
  out += "}  // namespace quorvel::desktop\n";
  return out;
}

}  // namespace quorvel::desktop
