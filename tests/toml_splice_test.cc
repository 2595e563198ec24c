/*
 * Tests toml_splice, which edits a TOML config text to set, detect or remove the quorvel_handoff
 * entry under mcp_servers while keeping the rest of the text as it was. Parameterised cases
 * compare each operation's output with expected files for one layout, and also check that setting
 * twice and removing after setting give stable results. The single tests cover servers that are no
 * table, syntax errors, empty input, escaping of awkward commands, the entry's settings, an
 * optional store path, dotted keys in inline tables, an entry defined inside the servers section,
 * and NaN values. toml++ parses the outputs to check values rather than text.
 */
#include "clients/toml_splice.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::clients {
namespace {

namespace fs = std::filesystem;
using config_edit::EditErrorCode;

constexpr const char* kCommand = "/opt/quorvel/bin/quorvel-mcp";

// Binary mode keeps carriage returns, so the crlf fixture is compared byte for byte.
std::string read_fixture(const std::string& name) {
  std::ifstream in(fs::path(QUORVEL_TEST_DATA) / "toml" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool fixture_exists(const std::string& name) {
  return fs::exists(fs::path(QUORVEL_TEST_DATA) / "toml" / name);
}

// Each fixture X.toml has X.set.toml, the expected text after setting the
// entry; X.removed.toml, when present, is the expected text after removing
// it (else removal leaves the text as it is). Removing the entry again
// from X.set.toml gives the same as removing it from X.toml.
struct FixtureCase {
  const char* name;
  bool round_trip_adds_final_newline;
};

class TomlFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// For each fixture, set must match the .set file and leave the result alone on a second call.
// Remove must match .removed, or the input itself when that file is absent. Removing from the set
// output must return the same text as removing from the input.
TEST_P(TomlFixtureTest, SetAndRemoveKeepEverythingElse) {
  const std::string name = GetParam().name;
  const std::string input = read_fixture(name + ".toml");
  const std::string removed_name = name + ".removed.toml";
  const std::string removed = fixture_exists(removed_name) ? read_fixture(removed_name) : input;

  auto set = toml_splice::set_entry(input, kCommand);
  ASSERT_TRUE(set) << set.error().error.full();
  EXPECT_EQ(*set, read_fixture(name + ".set.toml"));
  EXPECT_EQ(toml_splice::has_entry(*set), true);

  auto again = toml_splice::set_entry(*set, kCommand);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *set) << "setting the same entry twice changes nothing";

  auto rm = toml_splice::remove_entry(input);
  ASSERT_TRUE(rm) << rm.error().error.full();
  EXPECT_EQ(*rm, removed);
  EXPECT_EQ(toml_splice::has_entry(*rm), false);

  auto round = toml_splice::remove_entry(*set);
  ASSERT_TRUE(round);
  // In the no_final_newline fixture, setting adds a newline at the end that removal does not take
  // back, so the round trip ends with one extra "\n".
  EXPECT_EQ(*round, GetParam().round_trip_adds_final_newline ? removed + "\n" : removed);
}

// The last argument names each instantiated test after its fixture, so a failure shows which
// layout broke.
INSTANTIATE_TEST_SUITE_P(Fixtures, TomlFixtureTest,
                         ::testing::Values(FixtureCase{"comments", false}, FixtureCase{"crlf", false},
                                           FixtureCase{"no_final_newline", true},
                                           FixtureCase{"multiline_string", false},
                                           FixtureCase{"dotted", false}, FixtureCase{"inline", false},
                                           FixtureCase{"inline_empty", false},
                                           FixtureCase{"quoted_headers", false},
                                           FixtureCase{"existing_entry", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TomlSplice, ServersThatAreNoTableRefuseSetAndSurviveRemove) {
  // When mcp_servers is an array of tables or a string, set refuses with kInvalidToml. Remove
  // returns the text unchanged and has_entry says false; neither of them fails.
  for (const char* name : {"array_of_tables.toml", "string_servers.toml"}) {
    SCOPED_TRACE(name);
    const std::string input = read_fixture(name);
    auto set = toml_splice::set_entry(input, kCommand);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().code, EditErrorCode::kInvalidToml);
    EXPECT_EQ(set.error().error.message(), "invalid_toml");
    EXPECT_EQ(toml_splice::remove_entry(input), input);
    EXPECT_EQ(toml_splice::has_entry(input), false);
  }
}

TEST(TomlSplice, SyntaxErrorIsInvalidToml) {
  // The section header is never closed, so every operation must fail to parse with kInvalidToml.
  const std::string bad = "model = \"o3\"\n[mcp_servers\n";
  auto set = toml_splice::set_entry(bad, kCommand);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().code, EditErrorCode::kInvalidToml);
  EXPECT_EQ(set.error().error.full(), "invalid_toml") << "the parser's message is dropped";
  auto rm = toml_splice::remove_entry(bad);
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().code, EditErrorCode::kInvalidToml);
  auto has = toml_splice::has_entry(bad);
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().code, EditErrorCode::kInvalidToml);
  EXPECT_NE(has.error().error.message(), "invalid_toml") << "the check keeps the parser's message";
}

// From empty input, the output is exactly the entry sections, and removing them yields the empty
// string again.
TEST(TomlSplice, EmptyDocumentGetsOnlyTheEntry) {
  auto set = toml_splice::set_entry("", kCommand);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, toml_splice::entry_sections(kCommand));
  EXPECT_EQ(toml_splice::remove_entry(*set), "");
}

TEST(TomlSplice, CommandsWithSpecialCharactersRoundTrip) {
  // The commands cover quotes, backslashes, newline, tab, DEL, a 0x01 control byte and non-ASCII
  // letters. basic_string must escape them so that toml++ reads back the same bytes, both on its
  // own and inside the document that set produces.
  for (std::string command : {std::string("/Apps/Q \"uote\"/quorvel-mcp"), std::string("C:\\bin\\q.exe"),
                              std::string("/tmp/new\nline\ttab\x7f\x01"), std::string("/opt/é/\u6587/q")}) {
    SCOPED_TRACE(command);
    auto parsed = toml::parse("x = " + toml_splice::basic_string(command));
    EXPECT_EQ(parsed["x"].value<std::string>(), command);
    auto set = toml_splice::set_entry("model = 1\n", command);
    ASSERT_TRUE(set) << set.error().error.full();
    EXPECT_EQ(toml::parse(*set)["mcp_servers"]["quorvel_handoff"]["command"].value<std::string>(), command);
  }
}

TEST(TomlSplice, EntryHoldsTheServerSettings) {
  // The entry parses on its own and carries fixed values: codex as the second argument, timeouts
  // of 10 and 30 seconds, "writes" approval, and an output token limit only for get_context_pack.
  auto doc = toml::parse(toml_splice::entry_sections(kCommand));
  auto entry = doc["mcp_servers"]["quorvel_handoff"];
  EXPECT_EQ(entry["command"].value<std::string>(), kCommand);
  EXPECT_EQ(entry["args"][1].value<std::string>(), "codex");
  EXPECT_EQ(entry["enabled_tools"][0].value<std::string>(), "find_context");
  EXPECT_EQ(entry["enabled_tools"][1].value<std::string>(), "get_context_pack");
  EXPECT_EQ(entry["startup_timeout_sec"].value<int64_t>(), 10);
  EXPECT_EQ(entry["tool_timeout_sec"].value<int64_t>(), 30);
  EXPECT_EQ(entry["default_tools_approval_mode"].value<std::string>(), "writes");
  EXPECT_EQ(entry["tools"]["get_context_pack"]["output_token_limit"].value<int64_t>(), 40000);
  EXPECT_FALSE(entry["tools"]["find_context"]);
}

// A store path with a space and quotes adds "--db" and the path after "--client codex". This holds
// whether mcp_servers is absent or an inline table, and setting again without a path drops those
// two arguments.
TEST(TomlSplice, AStorePathJoinsTheArgumentsInEitherForm) {
  const std::string db = "/srv/my \"store\"/quorvel.db";
  for (std::string input : {std::string(""), std::string("mcp_servers = { other = { command = \"o\" } }\n")}) {
    SCOPED_TRACE(input);
    auto set = toml_splice::set_entry(input, kCommand, db);
    ASSERT_TRUE(set) << set.error().error.full();
    const toml::table doc = toml::parse(*set);
    auto args = doc["mcp_servers"]["quorvel_handoff"]["args"];
    ASSERT_EQ(args.as_array()->size(), 4u);
    EXPECT_EQ(args[0].value<std::string>(), "--client");
    EXPECT_EQ(args[1].value<std::string>(), "codex");
    EXPECT_EQ(args[2].value<std::string>(), "--db");
    EXPECT_EQ(args[3].value<std::string>(), db);
    // Set again without a store path: the arguments are the plain two again.
    auto plain = toml_splice::set_entry(*set, kCommand);
    ASSERT_TRUE(plain) << plain.error().error.full();
    const toml::table plain_doc = toml::parse(*plain);
    EXPECT_EQ(plain_doc["mcp_servers"]["quorvel_handoff"]["args"].as_array()->size(), 2u);
  }
}

TEST(TomlSplice, DottedEntryInsideInlineTableIsRemovedWhole) {
  struct Case {
    const char* before;
    const char* after;
  };
  // Every quorvel_handoff.* key is taken out of the inline table together with its separator. The
  // other keys keep their own spacing, and when nothing is left the table reads {}.
  for (Case c : {Case{"mcp_servers = { quorvel_handoff.command = \"a\", keep = 1, quorvel_handoff.args = [\"x\"] }\n",
                      "mcp_servers = { keep = 1 }\n"},
                 Case{"mcp_servers = {a = 1,quorvel_handoff.x = 1, quorvel_handoff.y = 2,b = 2}\n",
                      "mcp_servers = {a = 1,b = 2}\n"},
                 Case{"mcp_servers = { quorvel_handoff.x = 1, quorvel_handoff.y = 2 }\n", "mcp_servers = {}\n"}}) {
    SCOPED_TRACE(c.before);
    auto rm = toml_splice::remove_entry(c.before);
    ASSERT_TRUE(rm) << rm.error().error.full();
    EXPECT_EQ(*rm, c.after);
  }
}

TEST(TomlSplice, EntryDefinedInsideServersSectionIsReplaced) {
  const std::string input =
      "[mcp_servers]\n"
      "quorvel_handoff = { command = \"old\" }\n"
      "other.command = \"o\"\n"
      "\n"
      "[profiles.a]\n"
      "model = \"o3\"\n";
  // The inline entry is cut from the [mcp_servers] section, and the new entry sections are placed
  // after that section's remaining lines, each side set apart by a blank line before [profiles.a].
  auto set = toml_splice::set_entry(input, kCommand);
  ASSERT_TRUE(set) << set.error().error.full();
  EXPECT_EQ(*set,
            "[mcp_servers]\n"
            "other.command = \"o\"\n"
            "\n" +
                toml_splice::entry_sections(kCommand) +
                "\n"
                "[profiles.a]\n"
                "model = \"o3\"\n");
}

TEST(TomlSplice, ValuesThatCompareUnequalToThemselvesStillVerify) {
  // nan is unequal to itself and -0.0 equals 0.0, yet set must still succeed and keep the original
  // text as an untouched prefix.
  const std::string input = "x = nan\ny = -0.0\n";
  auto set = toml_splice::set_entry(input, kCommand);
  ASSERT_TRUE(set) << set.error().error.full();
  EXPECT_TRUE(set->starts_with(input));
}

}  // namespace
}  // namespace quorvel::clients
