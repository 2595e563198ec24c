// Substring tests that give the rows of SQLite's `text LIKE '%token%'` with
// the token's own '%', '_' and '\' escaped, without going through SQLite's
// pattern engine: ASCII letters match in either case, U+FFFD, U+FFFE and
// U+FFFF match one another (LIKE reads the last two as the first), every
// other character only itself, and a text ends at its first NUL character,
// as LIKE reads it.
// Texts and tokens are valid UTF-8, so byte matches fall on character
// boundaries. The search tests 16 places at a time for the token's first
// and last bytes and compares the whole token only where both match.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::base {

class LikeNeedle {
 public:
  // `token` is not empty.
  explicit LikeNeedle(std::string_view token);

  bool found_in(std::string_view text) const;

  // Needles are equal when they find the same texts; the order is one to
  // keep them in a set by.
  auto operator<=>(const LikeNeedle&) const = default;

 private:
  bool matches_at(const char* p) const;

  // The token with ASCII letters in lower case, and per byte the bits that
  // fold a letter (0x20), the last byte of a character LIKE reads as U+FFFD
  // (0x03), or nothing: (byte | fold) == lower.
  std::string lower_;
  std::string fold_;
};

}  // namespace quorvel::base
