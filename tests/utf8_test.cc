#include "base/utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace quorvel::base::utf8 {
namespace {

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},                    // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "x", "\uFFFD" "x"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate: each byte
      {"\xC0\xAF", "\uFFFD\uFFFD"},              // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"中\x80文", "中\uFFFD文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair(c.in), c.want) << c.in;
    EXPECT_TRUE(is_valid(repair(c.in)));
  }
}

// A name shown in a message stays on one line, and what it shows reads back
// to one name only: the backslash that starts an escape is itself escaped.
TEST(Utf8, EscapeControlsKeepsANameOnOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/me/.codex/sessions", "/home/me/.codex/sessions"},
      {"x\nquorvel-scan: codex: forged line", "x\\nquorvel-scan: codex: forged line"},
      {"a\rb", "a\\rb"},
      {"a\tb", "a\\tb"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"del\x7f", "del\\u{7f}"},
      {std::string("nul\0", 4), "nul\\0"},
      {"\x01", "\\u{1}"},
      {"next\u0085line", "next\\u{85}line"},       // a C1 control
      {"caf\u00e9/\u5bb6/\U0001F600", "caf\u00e9/\u5bb6/\U0001F600"},  // other scripts stay
      {"a\xFF" "b", "a\\xffb"},                  // a byte that is not UTF-8
      {"\xE2\x82" "x", "\\xe2\\x82x"},
      {"say \"hi\"", "say \"hi\""},             // quotes only when asked for
  };
  for (const auto& c : cases) {
    const std::string shown = escape_controls(c.in);
    EXPECT_EQ(shown, c.want) << c.in;
    EXPECT_TRUE(is_valid(shown)) << c.in;
    EXPECT_EQ(shown.find_first_of("\n\r"), std::string::npos) << c.in;
  }
  EXPECT_EQ(escape_controls("say \"hi\"\\", '"'), "say \\\"hi\\\"\\\\");
}

TEST(Utf8, IncompleteTailIsAWellFormedBeginningCutShort) {
  struct Case {
    std::string text;
    size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xC3", 1},              // é without its second byte
      {"a\xE6\x95", 2},          // 数 without its last byte
      {"a\xF0\x9F\x98", 3},      // an emoji without its last byte
      {"\xE6\x95\xB0", 0},       // a whole 数
      {"a\xE0\x80", 0},          // overlong: no character begins so
      {"a\xED\xA0", 0},          // a surrogate
      {"a\xF4\x90\x80", 0},      // above U+10FFFF
      {"a\xC0", 0},              // a byte that begins nothing
      {"\xBF\xBF\xBF\xBF", 0},    // only continuation bytes
      {"\xE6\x95\xB0\xE6", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(incomplete_tail(c.text), c.tail) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, RandomBytesAlwaysRepairToValidText) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string s(rng() % 40, '\0');
    for (auto& ch : s) ch = static_cast<char>(rng());
    std::string fixed = repair(s);
    ASSERT_TRUE(is_valid(fixed));
    if (is_valid(s)) {
      ASSERT_EQ(fixed, s);
    }
  }
}

TEST(Utf8, CountsAndOffsetsAreInScalarValues) {
  std::string s = "a中😀b";
  EXPECT_EQ(count_chars(s), 4u);
  EXPECT_EQ(byte_offset_of_char(s, 2), 4u);
  EXPECT_EQ(byte_offset_of_char(s, 9), s.size());
  size_t len = 0;
  EXPECT_EQ(decode_at(s, 4, &len), U'😀');
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(decode_before(s, 8, &len), U'😀');
}

TEST(Utf8, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u3000 \tx y\u00A0\n"), "x y");
  EXPECT_EQ(trim("\u200B x"), "\u200B x");  // zero-width space is not White_Space
  auto parts = split_white_space(" a\u2003b\u0085c  ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "a");
  EXPECT_EQ(parts[2], "c");
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

}  // namespace
}  // namespace quorvel::base::utf8
