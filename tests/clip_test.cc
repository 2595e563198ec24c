#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "redact/redact.h"

namespace quorvel::redact {
namespace {

struct ClipCase {
  std::string text;
  size_t max;
  bool from_tail;
  std::string want;
};

void PrintTo(const ClipCase& c, std::ostream* os) {
  *os << '"' << c.text << "\" max " << c.max << (c.from_tail ? " tail" : " head");
}

class ClipTable : public testing::TestWithParam<ClipCase> {};

TEST_P(ClipTable, Clips) {
  const ClipCase& c = GetParam();
  EXPECT_EQ(clip_chars(c.text, c.max, c.from_tail), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Head, ClipTable,
    testing::Values(ClipCase{"abcdef", 0, false, ""}, ClipCase{"abcdef", 6, false, "abcdef"},
                    ClipCase{"abcdef", 5, false, "abcde"}, ClipCase{"中文字符", 2, false, "中文"},
                    ClipCase{"😀é中x", 3, false, "😀é中"},
                    // A placeholder starting two characters before the cut goes whole.
                    ClipCase{"ab [REDACTED:token] cd", 5, false, "ab "},
                    ClipCase{"ab [REDACTED:token] cd", 19, false, "ab [REDACTED:token]"},
                    // A space between the last "[" and the cut keeps the cut.
                    ClipCase{"[ab cd ef", 5, false, "[ab c"},
                    ClipCase{"[REDACTED:private_key] tail", 10, false, ""},
                    // A bracketed note is ordinary text.
                    ClipCase{"[note] text", 3, false, "[no"}));

INSTANTIATE_TEST_SUITE_P(
    Tail, ClipTable,
    testing::Values(ClipCase{"abcdef", 6, true, "abcdef"}, ClipCase{"abcdef", 5, true, "bcdef"},
                    ClipCase{"中文字符", 3, true, "文字符"},
                    // The cut inside a placeholder moves past its "]".
                    ClipCase{"ab [REDACTED:token] cd", 6, true, " cd"},
                    ClipCase{"ab [REDACTED]", 5, true, ""},
                    ClipCase{"ab [REDACTED:token] cd", 19, true, "[REDACTED:token] cd"},
                    ClipCase{"[note] text", 9, true, "ote] text"}));

TEST(SingleLineLabel, RedactsCollapsesAndClips) {
  EXPECT_EQ(single_line_label(" \n\t\u3000 ", 100), "");
  EXPECT_EQ(single_line_label("  Line one\n\tpassword=abc\r\n  end  ", 100),
            "Line one password=[REDACTED:assignment] end");
  EXPECT_EQ(single_line_label("see bob@example.com today", 8), "see ");
  // Redaction sees the original lines: the scheme word ends its line here.
  EXPECT_EQ(single_line_label("Bearer\nabc", 100), "Bearer abc");
}

// Placeholder spans [begin, end) of `text`.
std::vector<std::pair<size_t, size_t>> placeholder_spans(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at + 1)) {
    if (size_t len = placeholder_prefix_length(text.substr(at))) spans.emplace_back(at, at + len);
  }
  return spans;
}

TEST(ClipProperty, NeverExceedsWidthNorCutsAPlaceholder) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a",          "中", "😀", " ", "[", "]", "[REDACTED]", "[REDACTED:token]",
                                           "[REDACTED:private_key]", "[note]", ":", "x-y"};
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (size_t n = rng() % 20; n > 0; --n) text += pieces[rng() % pieces.size()];
    size_t max = rng() % 30;
    bool tail = rng() % 2;
    std::string clipped = clip_chars(text, max, tail);
    ASSERT_LE(base::utf8::count_chars(clipped), max) << text;
    ASSERT_TRUE(base::utf8::is_valid(clipped));
    std::string_view whole(text);
    ASSERT_TRUE(tail ? whole.ends_with(clipped) : whole.starts_with(clipped)) << text;
    size_t cut = tail ? text.size() - clipped.size() : clipped.size();
    for (auto [begin, end] : placeholder_spans(text)) {
      ASSERT_FALSE(begin < cut && cut < end) << text << " | " << clipped;
    }
  }
}

}  // namespace
}  // namespace quorvel::redact
