/*
 * Tests redact::clean_text, which trims text and strips injected wrapper content while leaving
 * fenced code blocks untouched. A parameter table covers single cases: outside fences the last "##
 * My request:" marker keeps only what follows it, an AGENTS.md header at a line start or a
 * permissions tag without a marker empties the text, and known tag blocks are removed. A seeded
 * random test then mixes noise with fenced blocks and checks that each block survives byte for
 * byte and in order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "redact/redact.h"

namespace quorvel::redact {
namespace {

struct CleanCase {
  std::string name;
  std::string input;
  std::string want;
};

// Each CleanCase supplies its own test name through the name generator passed with the table.
class CleanTable : public testing::TestWithParam<CleanCase> {};

// A fence closes only on a line of the same character, at least as long and with no info string,
// so five backticks close four, three do not, and an unclosed fence protects everything to the
// end. Tags are handled one name at a time, so in the tags_in_order case the system-reminder block
// is removed across the ide_selection close, leaving "<ide_selection>ad". Removal repeats: in
// spliced_opening the inner block goes first, which joins "<system-" and "reminder>" into a
// complete block that is removed too, leaving "c".
TEST_P(CleanTable, Cleans) { EXPECT_EQ(clean_text(GetParam().input), GetParam().want); }

// A fenced block holding a marker line and a tag block, both of which must stay because they are
// inside the fence.
const std::string kFenced = "```sh\n## My request: not a marker\n<system-reminder>kept</system-reminder>\n```\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanTable,
    testing::Values(
        CleanCase{"plain", " \n hello  world \u3000\n", "hello  world"},
        CleanCase{"empty", "", ""},
        CleanCase{"fence_keeps_marker_and_tags", "intro\n" + kFenced + "after", "intro\n" + kFenced + "after"},
        CleanCase{"marker_outside_cuts", "noise\n## My request: fix it\n" + kFenced,
                  "fix it\n" + kFenced},
        CleanCase{"last_marker_wins", "## My request: one\n## My request:two ", "two"},
        CleanCase{"header_without_marker", "intro\n# AGENTS.md instructions for /repo\n\nrules", ""},
        CleanCase{"permissions_anywhere", "x <permissions instructions> y", ""},
        CleanCase{"header_with_marker", "# AGENTS.md instructions for /r\nrules\n## My request:\n do it\n", "do it"},
        CleanCase{"header_mid_line_is_text", "see # AGENTS.md instructions", "see # AGENTS.md instructions"},
        CleanCase{"header_in_fence", "```\n# AGENTS.md instructions\n```", "```\n# AGENTS.md instructions\n```"},
        CleanCase{"four_ticks_not_closed_by_three",
                  "````\n```\n<system-reminder>x</system-reminder>\n`````\n<system-reminder>y</system-reminder>tail",
                  "````\n```\n<system-reminder>x</system-reminder>\n`````\ntail"},
        CleanCase{"info_string_does_not_close", "```\n``` js\n<ide_selection>a</ide_selection>\n  ```  \r\nz",
                  "```\n``` js\n<ide_selection>a</ide_selection>\n  ```  \r\nz"},
        CleanCase{"tilde_not_closed_by_ticks", "~~~\n```\n<system-reminder>x</system-reminder>\n\n",
                  "~~~\n```\n<system-reminder>x</system-reminder>\n\n"},
        CleanCase{"tag_with_attributes", "a <system-reminder kind=x>\nhidden\n</system-reminder> b", "a  b"},
        CleanCase{"all_blocks_of_a_tag", "<command-name>/x</command-name>a<command-name>y</command-name>b", "ab"},
        CleanCase{"unclosed_tag_stays", "a <system-reminder>x", "a <system-reminder>x"},
        CleanCase{"longer_tag_name_first", "<command-namex>a</command-name> <command-name>b</command-name>",
                  "<command-namex>a</command-name> <command-name>b</command-name>"},
        CleanCase{"tags_in_order",
                  "<ide_selection>a<system-reminder>b</ide_selection>c</system-reminder>d", "<ide_selection>ad"},
        CleanCase{"spliced_opening", "<system-<system-reminder>a</system-reminder>reminder>b</system-reminder>c",
                  "c"},
        CleanCase{"block_inside_removed_tag", "<environment_context>\n```\ncode\n```\n</environment_context>x",
                  "x"},
        CleanCase{"existing_prefix_kept", "QUORVEL_CODE_BLOCK_0END and\n```\ncode\n```\n",
                  "QUORVEL_CODE_BLOCK_0END and\n```\ncode\n```\n"},
        CleanCase{"existing_extended_prefix_kept", "QUORVEL_CODE_BLOCK__0END\n~~~\nq\n~~~",
                  "QUORVEL_CODE_BLOCK__0END\n~~~\nq\n~~~"}),
    [](const testing::TestParamInfo<CleanCase>& info) { return info.param.name; });

// Noise that never spans or opens a code block.
const std::vector<std::string> kNoise = {
    "text ", "\n", "  ", "中文", "<system-reminder>r</system-reminder>", "<ide_selection x>s</ide_selection>",
    "<command-namex>", "QUORVEL_CODE_BLOCK_", "QUORVEL_CODE_BLOCK_3END", "__", "END", "7"};
// Lines for inside a block, including ones that look like noise or fences.
const std::vector<std::string> kBlockLines = {
    "code();\n", "## My request: inner\n", "# AGENTS.md instructions\n", "<system-reminder>\n",
    "</system-reminder>\n", "QUORVEL_CODE_BLOCK_0END\n", "  \n", "\n", " ``` js\n", "~~~\n", "x ```\n"};

TEST(CleanTextProperty, FencedCodeSurvivesByteForByte) {
  // A fixed seed makes every run build the same 2000 texts, so a failure reproduces.
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    std::vector<std::string> blocks;
    for (int part = 0; part < 4; ++part) {
      for (size_t n = rng() % 5; n > 0; --n) text += kNoise[rng() % kNoise.size()];
      text += "\n";
      // Fences of three or four backticks, so four-backtick blocks test that inner three-backtick
      // lines do not close them.
      std::string fence = (rng() % 2) ? "````" : "```";
      std::string block = fence + "lang\n";
      // Block lines include " ``` js", "~~~" and "x ```", which look like fences but cannot close
      // the block, plus markers and tags that must be kept.
      for (size_t n = rng() % 5; n > 0; --n) block += kBlockLines[rng() % kBlockLines.size()];
      block += fence + "\n";
      blocks.push_back(block);
      text += block;
    }
    std::string cleaned = clean_text(text);
    size_t from = 0;
    for (const std::string& block : blocks) {
      // Searching from the end of the previous match checks the order of the blocks as well as
      // their presence.
      size_t at = cleaned.find(block, from);
      ASSERT_NE(at, std::string::npos) << text << "\n----\n" << cleaned;
      from = at + block.size();
    }
  }
}

}  // namespace
}  // namespace quorvel::redact
