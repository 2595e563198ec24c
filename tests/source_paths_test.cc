/*
 * Tests how SourcePaths finds each agent's root folder. resolve takes a home folder and a variable
 * lookup, and from_env runs the same logic on the real process environment. The variables are
 * trimmed, and a blank one falls back to the default under the home folder. root() returns a root
 * exactly for the sources that have a local store.
 */
#include "sources/source_paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test_util.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;

// Joins the six roots in field order with single spaces, so one string compares every root at
// once.
std::string all_roots(const SourcePaths& p) {
  return p.codex.string() + " " + p.claude_code.string() + " " + p.cursor.string() + " " +
         p.antigravity.string() + " " + p.workbuddy.string() + " " + p.deepseek_harness.string();
}

TEST(SourcePaths, EnvironmentOverridesAndDefaults) {
  struct Case {
    std::optional<fs::path> home;
    std::map<std::string, std::string> env;
    std::string roots;
  };
  const std::vector<Case> cases = {
      {"/Users/me", {},
       "/Users/me/.codex /Users/me/.claude /Users/me/.cursor /Users/me/.gemini/antigravity "
       "/Users/me/.workbuddy /Users/me/.dsh"},
      {std::nullopt, {},
       "./.codex ./.claude ./.cursor ./.gemini/antigravity ./.workbuddy ./.dsh"},
      {"/h",
       {{"CODEX_HOME", "  /data/codex \t"}, {"CLAUDE_CONFIG_DIR", "rel/claude"},
        {"CURSOR_HOME", "~/cursor"}, {"ANTIGRAVITY_HOME", "/ag"}, {"WORKBUDDY_HOME", "\n/wb\n"},
        {"DSH_HOME", "/d s h"}},
       "/data/codex rel/claude ~/cursor /ag /wb /d s h"},
      {"/h", {{"CODEX_HOME", "   "}, {"DSH_HOME", ""}, {"CURSOR_HOME", "\u3000"}},
       "/h/.codex /h/.claude /h/.cursor /h/.gemini/antigravity /h/.workbuddy /h/.dsh"},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(all_roots(SourcePaths::resolve(c.home, env)), c.roots) << c.roots;
  }
}

TEST(SourcePaths, FromTheProcessEnvironment) {
  testing::ScopedEnv home("HOME", "/home/tester");
  testing::ScopedEnv codex("CODEX_HOME", " /data/codex ");
  testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", "/c");
  testing::ScopedEnv cursor("CURSOR_HOME", "/u");
  testing::ScopedEnv antigravity("ANTIGRAVITY_HOME", nullptr);
  // A value that is not valid text falls back to the default under HOME.
  testing::ScopedEnv workbuddy("WORKBUDDY_HOME", "\xff/not-utf8");
  testing::ScopedEnv dsh("DSH_HOME", "/d");
  EXPECT_EQ(all_roots(SourcePaths::from_env()),
            "/data/codex /c /u /home/tester/.gemini/antigravity /home/tester/.workbuddy /d");
}

TEST(SourcePaths, RootOfEachSource) {
  const SourcePaths p = SourcePaths::resolve("/h", [](const char*) { return std::nullopt; });
  std::string found;
  for (store::SourceId s : store::SourceId::all()) {
    const fs::path* root = p.root(s);
    EXPECT_EQ(root != nullptr, has_local_store(s)) << s.as_str();
    found += root ? root->filename().string() + " " : "- ";
  }
  // The order of SourceId::all() puts antigravity before cursor. The last six sources have no
  // local store, so root() returns nullptr for them.
  EXPECT_EQ(found, ".codex .claude antigravity .cursor .workbuddy .dsh - - - - - - ");
}

}  // namespace
}  // namespace quorvel::sources
