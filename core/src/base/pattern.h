// Compiled regular expressions shared by the whole process.
//
// Patterns are fixed texts compiled once, on first use, into RE2 objects that
// are then shared read-only by every thread (RE2 is thread-safe for
// matching). A pattern that does not compile is a programming error: the
// process prints `what` and stops.
//
//   static const RE2& re = pattern::compile_or_die(R"(\d+)", "valid digits regex");
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace quorvel::base::pattern {

// A new RE2 for `text` with `options`, never freed; aborts when it fails to
// compile.
const RE2& compile_or_die(std::string_view text, std::string_view what,
                          const RE2::Options& options = RE2::DefaultOptions);

}  // namespace quorvel::base::pattern
