/*
 * Classifies one code point as a word character: ASCII by direct comparison, and anything else by
 * encoding it as UTF-8 and fully matching one bracket expression built from kWordChars, compiled
 * once.
 */
#include "base/unicode_class.h"

#include <re2/re2.h>

#include <string>

#include "base/pattern.h"
#include "base/utf8.h"

namespace quorvel::base::unicode_class {
namespace {

const RE2& word_char_re() {
  static const RE2& re =
      pattern::compile_or_die("[" + std::string(kWordChars) + "]", "valid word character regex");
  return re;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  std::string encoded;
  utf8::append(encoded, c);
  return RE2::FullMatch(encoded, word_char_re());
}

}  // namespace quorvel::base::unicode_class
