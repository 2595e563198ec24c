// The content security policy of the served page.
//
// `merge_script_sources` adds script sources to a policy: it keeps every
// directive as configured, in its order, and adds to `script-src` (created
// at the end when missing) first 'self' when it is not there yet, then each
// given source that is not there yet. Directive names compare without
// regard to letter case; the result's directives are joined by "; ".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The policy of the page, as configured.
inline constexpr std::string_view kPagePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string merge_script_sources(std::string_view policy,
                                 std::span<const std::string_view> sources);

}  // namespace quorvel::desktop
