/*
 * Splits the policy on semicolons into trimmed directives and finds the first one whose name is
 * script-src in any letter case. When none matches, it appends a bare one. It then appends 'self'
 * and each requested source unless that exact token is already there, and joins the directives
 * with "; ". Splitting drops empty pieces, so blank or doubled semicolons vanish from the result.
 * For example, merging kPagePolicy with one source gives the configured directives followed by ";
 * script-src 'self' " and that source.
 */
#include "csp.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quorvel::desktop {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Both ends are found against the same blank set: for "  a b \n", first is 2 and the last
  // non-blank is 4, giving "a b". An all-blank input returns the empty view above.
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string_view> split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> parts;
  while (!s.empty()) {
    const auto end = s.find_first_of(separators);
    auto part = trim(s.substr(0, end));
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    // Skips past the separator. A trailing separator leaves s empty and ends the loop, so "a; ;b"
    // split on ";" gives just "a" and "b".
    s.remove_prefix(end + 1);
  }
  return parts;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The parameters are unsigned char so that tolower always gets a value in its defined range;
  // ranges::equal also requires equal lengths.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// Appends `source` to `directive` unless one of its tokens is already it.
void add_source(std::string& directive, std::string_view source) {
  const auto tokens = split(directive, kBlanks);
  // The search starts after the first token, the directive name, so only sources are compared,
  // exactly and with case.
  if (std::ranges::find(tokens.begin() + 1, tokens.end(), source) != tokens.end()) return;
  directive += ' ';
  directive += source;
}

}  // namespace

std::string merge_script_sources(std::string_view policy,
                                 std::span<const std::string_view> sources) {
  std::vector<std::string> directives;
  for (auto d : split(policy, ";")) directives.emplace_back(d);

  auto script_src = std::ranges::find_if(directives, [](const std::string& d) {
    // Each kept directive is non-empty after trimming, so its split always has a first token, the
    // name.
    return equals_ignoring_case(split(d, kBlanks).front(), "script-src");
  });
  if (script_src == directives.end()) {
    directives.emplace_back("script-src");
    // The iterator is taken again from end() because emplace_back may reallocate and invalidate
    // the earlier one.
    script_src = directives.end() - 1;
  }
  add_source(*script_src, "'self'");
  for (auto source : sources) add_source(*script_src, source);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace quorvel::desktop
