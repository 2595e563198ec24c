// The macOS platform: Spotlight, `open` and `pbcopy`.
//
// An application is installed when `mdfind` with the bundle identifier
// query exits with status 0 and prints something other than white space,
// for any of its bundle identifiers in order. It is opened with
// `open -b <bundle id>` (the next identifier when that fails), a web
// address with `open <address>`, and a text reaches the clipboard through
// `pbcopy`. The argument lists and the reading of the query's answer are
// plain functions, so they are checked on every system.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process_runner.h"
#include "platform.h"

namespace quorvel::desktop {

// {"mdfind", "kMDItemCFBundleIdentifier == '<bundle id>'"}
std::vector<std::string> mdfind_args(std::string_view bundle_id);
// Exit status 0 and an output that, decoded as UTF-8 with invalid
// sequences replaced, is not blank.
bool mdfind_found(const base::subprocess::RunResult& run);
// {"open", "-b", "<bundle id>"}
std::vector<std::string> open_bundle_args(std::string_view bundle_id);
// {"open", "<address>"}
std::vector<std::string> open_url_args(std::string_view url);

std::unique_ptr<DesktopPlatform> make_macos_platform(DesktopEnv env, ToolLimits limits);

}  // namespace quorvel::desktop
