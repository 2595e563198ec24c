/*
 * Reads the context server's option list into Arguments, one option and its value at a time,
 * stopping at the first unknown option, missing value, unknown or unsupported client, or malformed
 * or out-of-range size.
 */
#include "clients/mcp_arguments.h"

#include <string_view>

#include <fmt/format.h>

namespace quorvel::clients::mcp_arguments {
namespace {

// A decimal unsigned 64-bit integer with one optional leading "+".
std::optional<uint64_t> parse_decimal_u64(std::string_view s) {
  // Digits only after one optional "+": "+2048" gives 2048, while "-1", " 1" and "" fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // v * 10 + digit exceeds UINT64_MAX exactly when v > (UINT64_MAX - digit) / 10, so the check
    // runs before the multiply and the largest value still parses.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

Result<Arguments> parse(std::span<const std::string> args) {
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg != "--db" && arg != "--client" && arg != "--default-max-chars") {
      return fail("unknown argument: " + arg);
    }
    if (i + 1 == args.size()) return fail(fmt::format("missing {} value", arg));
    const std::string& value = args[++i];
    if (arg == "--db") {
      parsed.db = value;
    } else if (arg == "--client") {
      auto source = store::SourceId::from_str(value);
      if (!source) return fail("invalid --client: " + value);
      if (!source->mcp_capable()) return fail("unsupported mcp client: " + value);
      parsed.client = *source;
    } else {
      auto n = parse_decimal_u64(value);
      if (!n) return fail("invalid --default-max-chars: " + value);
      // Both bounds are inclusive: 2048 and 32000 pass, 2047 fails.
      if (*n < kMinMaxChars || *n > kMaxMaxChars) {
        return fail(fmt::format("--default-max-chars must be within {}..={}", kMinMaxChars,
                                kMaxMaxChars));
      }
      parsed.default_max_chars = *n;
    }
  }
  return parsed;
}

}  // namespace quorvel::clients::mcp_arguments
