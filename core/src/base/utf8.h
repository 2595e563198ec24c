// UTF-8 text helpers.
//
// Every text taken from outside (files, JSON, SQLite, frames) is repaired
// with `repair` before it is redacted, stored or written: invalid sequences
// become U+FFFD, one per maximal invalid subpart (the Unicode substitution
// practice), so a regular expression never stops at a broken byte.
// Counts and clips are in Unicode scalar values, never bytes.
//
// `escape_controls` is how a name from outside (a path, above all) is shown
// inside a message: on one line, with every byte of it told apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

bool is_valid(std::string_view s);

// A valid copy of `s`; `s` itself when it is already valid.
std::string repair(std::string_view s);
// Repairs in place; returns true when something was replaced.
bool repair_in_place(std::string& s);

// `bytes` as one line of valid UTF-8 in which every name reads back to one
// text only. A backslash becomes "\\"; line feed, carriage return, tab and
// NUL become "\n", "\r", "\t" and "\0"; every other control character
// (U+0001 to U+001F, U+007F, U+0080 to U+009F) becomes "\u{" and its code
// in lower-case hexadecimal and "}" ("\u{1b}" for ESC); a byte that is not
// part of a valid UTF-8 sequence becomes "\x" and two lower-case hexadecimal
// digits ("\xff"). `quote`, when given, is escaped as a backslash and itself
// (for a text set between quotes). Everything else, other scripts included,
// stays as it is, so a name without these characters reads unchanged.
std::string escape_controls(std::string_view bytes, char quote = '\0');

// Length of the well-formed beginning of a character, cut short, that ends
// `s` (1 to 3 bytes), or 0 when `s` ends with a whole character or with
// bytes no character begins with.
size_t incomplete_tail(std::string_view s);

// Number of scalar values in valid UTF-8 `s`.
size_t count_chars(std::string_view s);

// Byte offset of the character after the first `n` characters of valid `s`
// (s.size() when `s` has no more than `n`).
size_t byte_offset_of_char(std::string_view s, size_t n);

// Decodes the character starting at byte `pos` of valid `s`; sets `len`.
char32_t decode_at(std::string_view s, size_t pos, size_t* len);
// Decodes the character ending just before byte `pos` (pos > 0) of valid `s`.
char32_t decode_before(std::string_view s, size_t pos, size_t* len);

void append(std::string& out, char32_t c);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Trims Unicode white space from both ends.
std::string_view trim(std::string_view s);
// Splits on runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace quorvel::base::utf8
