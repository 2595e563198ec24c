/*
 * Compiles fixed regular expressions once into RE2 objects, aborting the process when one fails.
 */
#include "base/pattern.h"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::base::pattern {

const RE2& compile_or_die(std::string_view text, std::string_view what,
                          const RE2::Options& options) {
  // Never deleted, so the returned reference outlives every caller.
  auto* re = new RE2(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) {
    fmt::print(stderr, "{}: {}\n", what, re->error());
    std::abort();
  }
  return *re;
}

}  // namespace quorvel::base::pattern
