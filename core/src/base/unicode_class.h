// Unicode character classes for patterns whose boundaries are Unicode-aware.
//
// RE2's \w, \s and \b are ASCII-only. Patterns that need the Unicode forms
// splice these class bodies into a bracket expression, and code that checks
// a neighbouring character uses `is_word_char`, which is defined by the same
// class text, so the two can never disagree.
//
// A word character is Alphabetic, a mark, a decimal digit, connector
// punctuation or a join control (the Unicode regular-expression definition
// of \w). White space is the White_Space property.
#pragma once

#include <string_view>

namespace quorvel::base::unicode_class {

// Body of a bracket expression (no brackets) matching one word character.
inline constexpr std::string_view kWordChars =
    R"(\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}\x{200C}\x{200D})"
    // Alphabetic symbols outside the letter categories: circled, parenthesised
    // and squared Latin letters.
    R"(\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";

// Body of a bracket expression (no brackets) matching one White_Space
// character.
inline constexpr std::string_view kWhiteSpaceChars =
    R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// True when `c` is a Unicode word character.
bool is_word_char(char32_t c);

}  // namespace quorvel::base::unicode_class
