/*
 * Validates, repairs, escapes, measures and decodes UTF-8 text. lead_of and valid_sequence decide
 * from the first byte how long a sequence is and which second bytes are allowed, and every
 * checking routine walks its input with them. Counting and offset routines only tell continuation
 * bytes (10xxxxxx) from others. decode_at, decode_before, trim and split_white_space do no
 * checking and expect well-formed input.
 */
#include "base/utf8.h"

#include <algorithm>

namespace quorvel::base::utf8 {
namespace {

// What a first byte says of its sequence: its length (1 to 4, 0 when the
// byte cannot begin one) and the range of its second byte, which rules out
// overlong forms, surrogates and values above U+10FFFF.
struct Lead {
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char b0) {
  Lead lead;
  if (b0 < 0x80) {
    lead.need = 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    lead.need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    lead.need = 3;
    // E0 needs A0 or more to exclude overlong forms such as E0 80 80. ED stops at 9F to exclude
    // surrogates. F0 needs 90 or more, and F4 stops at 8F to cap values at U+10FFFF.
    if (b0 == 0xE0) lead.lo = 0xA0;
    if (b0 == 0xED) lead.hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    lead.need = 4;
    if (b0 == 0xF0) lead.lo = 0x90;
    if (b0 == 0xF4) lead.hi = 0x8F;
  }
  return lead;
}

// Length of the valid sequence at `p` (1 to 4), or 0 when the bytes there do
// not begin a valid sequence. `*bad` receives the length of the maximal
// invalid subpart to replace with one U+FFFD: `avail` when the bytes are a
// valid beginning cut short.
size_t valid_sequence(const unsigned char* p, size_t avail, size_t* bad) {
  const auto [need, lo, hi] = lead_of(p[0]);
  if (need == 1) return 1;
  if (need == 0) {
    *bad = 1;
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    unsigned char lower = i == 1 ? lo : 0x80, upper = i == 1 ? hi : 0xBF;
    // Examples: E2 41 fails at i=1, so bad=1 and only E2 is replaced while 41 is read again. A
    // trailing E2 82 with avail 2 fails at i=2 with bad=2. bad is always at least 1, so callers
    // always advance.
    if (i >= avail || p[i] < lower || p[i] > upper) {
      *bad = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

size_t incomplete_tail(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t back = 1; back <= std::min<size_t>(3, s.size()); ++back) {
    const unsigned char* start = p + s.size() - back;
    if ((*start & 0xC0) == 0x80) continue;
    size_t bad = 0;
    // Example: a string ending E2 82 skips the continuation 82, then finds E2 at back=2. E2 needs
    // 3 bytes, and valid_sequence reports bad=2, so 2 is returned. Three trailing continuation
    // bytes end the loop with 0.
    const bool cut_short = lead_of(*start).need > back && valid_sequence(start, back, &bad) == 0 &&
                           bad == back;
    return cut_short ? back : 0;
  }
  return 0;
}

bool is_valid(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      // Any byte with its high bit set stops the fast path. memcpy reads the eight bytes without
      // an unaligned load.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    size_t bad = 0;
    size_t len = valid_sequence(p + i, n - i, &bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool repair_in_place(std::string& s) {
  if (is_valid(s)) return false;
  s = repair(s);
  return true;
}

std::string repair(std::string_view s) {
  if (is_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t bad = 0;
    size_t len = valid_sequence(p + i, n - i, &bad);
    if (len) {
      out.append(s.data() + i, len);
      i += len;
    } else {
      append(out, kReplacement);
      // Each maximal invalid subpart becomes one three-byte U+FFFD, so the output can be longer
      // than the input.
      i += bad;
    }
  }
  return out;
}

std::string escape_controls(std::string_view bytes, char quote) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0, n = bytes.size();
  while (i < n) {
    size_t bad = 0;
    const size_t len = valid_sequence(p + i, n - i, &bad);
    if (len == 0) {
      // Each byte of an invalid part becomes \x and two lowercase hex digits, for example byte C3
      // alone gives \xc3.
      for (size_t k = 0; k < bad; ++k) {
        out += "\\x";
        out += kHex[p[i + k] >> 4];
        out += kHex[p[i + k] & 0xF];
      }
      i += bad;
      continue;
    }
    size_t ignored = 0;
    const char32_t c = decode_at(bytes, i, &ignored);
    if (c == '\\' || (quote != '\0' && c == static_cast<unsigned char>(quote))) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xF];
      out += '}';
    } else {
      out.append(bytes.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t count_chars(std::string_view s) {
  size_t count = 0;
  // Counts non-continuation bytes. For example, "é" (C3 A9) counts 1, and a stray lead byte in
  // invalid text counts as one character.
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

size_t byte_offset_of_char(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Example: in "aé b" with n=2, 'a' is at 0 and C3 at 1, A9 is skipped, and ' ' at byte 3 is
      // returned. An n past the end returns s.size().
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

char32_t decode_at(std::string_view s, size_t pos, size_t* len) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  if (b0 < 0xE0) {
    *len = 2;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 < 0xF0) {
    *len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  *len = 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

char32_t decode_before(std::string_view s, size_t pos, size_t* len) {
  // pos must be above 0. The walk steps back over continuation bytes to the lead byte of the
  // character ending at pos.
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return decode_at(s, start, len);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Together with the cases above, this matches exactly the code points listed in
      // kWhiteSpaceChars.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view s) {
  size_t begin = 0, end = s.size(), len = 0;
  while (begin < end && is_white_space(decode_at(s, begin, &len))) begin += len;
  while (end > begin && is_white_space(decode_before(s, end, &len))) end -= len;
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0, start = std::string_view::npos, len = 0;
  while (i < s.size()) {
    bool ws = is_white_space(decode_at(s, i, &len));
    // A run of white space closes the current part only once, so "  a  bc " gives "a" and "bc",
    // and input that is empty or all white space gives no parts.
    if (ws && start != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A part that runs to the end of the string has no white space after it to close it.
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

}  // namespace quorvel::base::utf8
