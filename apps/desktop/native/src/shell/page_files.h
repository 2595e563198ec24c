// The page files embedded in the executable and how they are served.
//
// The build embeds the page build's three files (one page, one script and
// one style sheet), each Brotli-compressed, with the content security
// policy sources of its scripts: a common list with one 'sha256-...' entry
// per script, and a list per HTML file for its own inline scripts.
//
// `PageFiles::load` decompresses every file once and fixes each response:
// its media type by extension, and for an HTML file the policy with the
// script sources merged in (csp.h). `PageFiles::serve` answers every path:
// a path that names no file falls back to the path with ".html" appended,
// then to the path followed by "/index.html", and last to "/index.html".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::desktop {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-abc.js"
  std::string_view brotli;
};

struct HtmlScriptSources {
  std::string_view path;
  std::span<const std::string_view> sources;
};

struct EmbeddedPage {
  std::span<const EmbeddedFile> files;
  std::span<const std::string_view> script_sources;  // for every HTML file
  std::span<const HtmlScriptSources> html_script_sources;
};

// What the build embedded (generated at build time).
const EmbeddedPage& embedded_page();

// The bytes `compressed` decodes to; fails on a truncated or corrupt stream.
Result<std::string> brotli_decompress(std::string_view compressed);

// "text/html", "text/javascript", "text/css", else "application/octet-stream".
std::string_view media_type_for(std::string_view path);

struct ServedFile {
  std::string path;
  std::string_view media_type;
  std::string body;
  std::optional<std::string> policy;  // the Content-Security-Policy header
};

class PageFiles {
 public:
  static Result<PageFiles> load(const EmbeddedPage& page, std::string_view policy);

  // The file for a request path, after the fallbacks; never null once loaded
  // from a page that holds "/index.html".
  const ServedFile* serve(std::string_view path) const;
  const ServedFile* find(std::string_view path) const;
  const std::vector<ServedFile>& files() const { return files_; }

 private:
  std::vector<ServedFile> files_;
};

}  // namespace quorvel::desktop
