#include "base/like_match.h"

#include <string.h>

#include <cstdint>

namespace quorvel::base {
namespace {

constexpr bool is_ascii_letter(unsigned char c) {
  return static_cast<unsigned char>((c & 0xDF) - 'A') < 26;
}

// LIKE reads the noncharacters U+FFFE and U+FFFF as U+FFFD, the replacement
// character, so the three match one another. They are EF BF BD, EF BF BE and
// EF BF BF: the last byte, with these bits set, reads BF. U+FFFC (EF BF BC)
// folds onto BF too and is told apart by its byte.
constexpr unsigned char kReplacementFold = 0x03;
constexpr unsigned char kNotReplacement = 0xBC;

bool reads_as_replacement(std::string_view token, size_t i) {
  return token.substr(i, 2) == "\xEF\xBF" && i + 2 < token.size() &&
         static_cast<unsigned char>(token[i + 2]) >= 0xBD;
}

// 16 bytes as one vector; the compiler maps it onto the machine's SIMD
// registers where there are any.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

Bytes16 load16(const char* p) {
  Bytes16 v;
  memcpy(&v, p, sizeof v);
  return v;
}

Bytes16 splat(unsigned char c) {
  Bytes16 v;
  for (auto i = 0u; i < sizeof v; ++i) v[i] = c;
  return v;
}

bool any_set(Bytes16 v) {
  uint64_t half[2];
  memcpy(half, &v, sizeof half);
  return (half[0] | half[1]) != 0;
}

// Whether a match starting at `at` lies before the text's first NUL.
bool before_first_nul(std::string_view text, size_t at) {
  return memchr(text.data(), '\0', at) == nullptr;
}

}  // namespace

LikeNeedle::LikeNeedle(std::string_view token) : lower_(token), fold_(token.size(), '\0') {
  for (size_t i = 0; i < lower_.size(); ++i) {
    const auto c = static_cast<unsigned char>(lower_[i]);
    if (reads_as_replacement(token, i)) {
      i += 2;
      lower_[i] = static_cast<char>(0xBF);
      fold_[i] = static_cast<char>(kReplacementFold);
    } else if (is_ascii_letter(c)) {
      lower_[i] = static_cast<char>(c | 0x20);
      fold_[i] = 0x20;
    }
  }
}

bool LikeNeedle::matches_at(const char* p) const {
  for (size_t j = 0; j < lower_.size(); ++j) {
    if ((p[j] | fold_[j]) != lower_[j]) return false;
    if (fold_[j] == static_cast<char>(kReplacementFold) &&
        p[j] == static_cast<char>(kNotReplacement)) {
      return false;
    }
  }
  return true;
}

bool LikeNeedle::found_in(std::string_view text) const {
  const size_t n = lower_.size();
  if (n > text.size()) return false;
  const size_t places = text.size() - n + 1;  // where a match can start
  const char* s = text.data();
  const auto fold_first = static_cast<unsigned char>(fold_.front());
  const auto fold_last = static_cast<unsigned char>(fold_.back());
  const Bytes16 first = splat(static_cast<unsigned char>(lower_.front()));
  const Bytes16 last = splat(static_cast<unsigned char>(lower_.back()));
  const Bytes16 fold_f = splat(fold_first), fold_l = splat(fold_last);
  size_t at = 0;
  for (; at + 16 <= places; at += 16) {
    const Bytes16 hit = ((load16(s + at) | fold_f) == first) &
                        ((load16(s + at + n - 1) | fold_l) == last);
    if (!any_set(hit)) continue;
    for (size_t k = 0; k < 16; ++k) {
      if (hit[k] && matches_at(s + at + k)) return before_first_nul(text, at + k);
    }
  }
  for (; at < places; ++at) {
    if (matches_at(s + at)) return before_first_nul(text, at);
  }
  return false;
}

}  // namespace quorvel::base
