// How each source's application is known to the operating system.
//
// A local source's application has macOS bundle identifiers (tried in
// order, for the installed check and for opening it), and on Linux desktop
// entry ids and executable names. A web chat service has a start page; a
// handoff opens it with "#quorvel_inject=" and the injection token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model.h"

namespace quorvel::desktop {

struct AppIdentity {
  std::vector<std::string_view> bundle_ids;
  std::vector<std::string_view> desktop_ids;  // "cursor.desktop"
  std::vector<std::string_view> executables;  // looked up on PATH
};

// The application of a local source; empty for a web chat service.
const AppIdentity& app_identity(store::SourceId source);

// The start page of a web chat service; empty for a local source.
std::string_view web_start_page(store::SourceId source);

// The start page, followed by "#quorvel_inject=" and the token when given.
std::string web_target_url(store::SourceId source,
                           const std::optional<std::string>& injection_token);

}  // namespace quorvel::desktop
