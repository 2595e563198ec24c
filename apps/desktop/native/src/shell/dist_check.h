// The page build the executable embeds, as the build step reads it.
//
// `read_dist` accepts a folder that holds exactly three regular files: the
// page `index.html`, one script `assets/index-<hash>.js` and one style
// sheet `assets/index-<hash>.css`, where the page loads the script and the
// style sheet by their absolute `/assets/` paths and holds no inline script
// (its own list of policy sources is therefore empty). Anything else (a missing
// folder, a fourth file, a second script, a page that loads other files) is
// refused with an error that names the problem.
//
// `script_source` is the policy source of a script: 'sha256-', the standard
// Base64 of the SHA-256 digest of its bytes, and "'" (53 characters).
// `embedded_page_source` writes the C++ source that defines `embedded_page()`
// (page_files.h) over the page's Brotli-compressed files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::desktop {

struct DistFile {
  std::string path;  // as served: "/index.html", "/assets/index-abc.js"
  std::string bytes;
};

struct DistPage {
  DistFile page;
  DistFile script;
  DistFile style;
};

Result<DistPage> read_dist(const std::filesystem::path& dir);

std::string script_source(std::string_view script);

struct CompressedPage {
  const DistPage* dist;
  std::string page_brotli;
  std::string script_brotli;
  std::string style_brotli;
};

std::string embedded_page_source(const CompressedPage& page);

}  // namespace quorvel::desktop
