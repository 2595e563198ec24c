#include "base/unicode_class.h"

#include <gtest/gtest.h>

namespace quorvel::base::unicode_class {
namespace {

TEST(UnicodeClass, WordCharactersOfEveryScript) {
  for (char32_t c : {U'a', U'Z', U'0', U'_', U'é', U'中', U'ß', U'٣' /* Arabic-Indic digit */,
                     U'\u0301' /* combining acute */, U'\u200D' /* zero-width joiner */,
                     U'\u2160' /* Roman numeral one */, U'\u24B6' /* circled A */, U'\u203F' /* undertie */}) {
    EXPECT_TRUE(is_word_char(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U' ', U'-', U'.', U'[', U'—', U'。', U'\u3000', U'€', U'😀', U'\u00B2' /* superscript two */}) {
    EXPECT_FALSE(is_word_char(c)) << static_cast<uint32_t>(c);
  }
}

}  // namespace
}  // namespace quorvel::base::unicode_class
