/*
 * Checks the session-index helpers with table-driven cases. valid_cid decides which identifiers
 * can name a folder, and basename_label takes a display label from a path. metadata_json renders
 * one session's metadata with keys in a fixed order, and source_identity hashes a whole WorkBuddy
 * index from that JSON. The identity tests pin the exact bytes that get hashed and require
 * source_identity to match a reference that builds one ordered object and dumps it, across empty,
 * escaped, non-ASCII and large maps.
 */
#include "sources/session_index.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json.h"

namespace quorvel::sources {
namespace {

TEST(ValidCid, RejectsWhatCannotNameAFolder) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Only the exact texts "." and ".." are rejected as dot names, so "..." passes. Whitespace-only
  // text fails because its trimmed form is empty, while leading whitespace in a longer name is
  // kept. Either slash kind and an embedded NUL reject the text; the NUL case needs an explicit
  // length of 3 so the view is not cut at the NUL.
  const Case cases[] = {
      {"", false},        {" \t ", false},      {".", false},           {"..", false},
      {"a/b", false},     {"a\\b", false},      {std::string_view("a\0b", 3), false},
      {"/", false},       {"...", true},        {" leading", true},     {"9f2c-uuid", true},
      {". ", true},  // the text itself is tested for "." and "..", its trimmed form for emptiness
  };
  for (const auto& c : cases) EXPECT_EQ(valid_cid(c.text), c.valid) << '"' << c.text << '"';
}

TEST(BasenameLabel, LastComponentOfAPath) {
  struct Case {
    std::string_view text;
    std::optional<std::string> label;
  };
  // Surrounding spaces, trailing slashes and a trailing "." component are dropped before the last
  // component is taken. "..", a bare "/" and blank text give no label. Backslashes are not
  // separators, so a Windows-style path comes back whole, minus one trailing backslash. The
  // multibyte name is kept as is, while the "\xFF" ending yields no label.
  const Case cases[] = {
      {"/work/app/", "app"},
      {"  /work/app  ", "app"},
      {"/work/app//", "app"},
      {"relative/dir", "dir"},
      {"single", "single"},
      {"/", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"/work/..", std::nullopt},
      {"/work/app/.", "app"},
      {"C:\\Users\\me\\proj", "C:\\Users\\me\\proj"},
      {"C:\\Users\\me\\proj\\", "C:\\Users\\me\\proj"},
      {"/home/\xE5\xB7\xA5\xE4\xBD\x9C", "\xE5\xB7\xA5\xE4\xBD\x9C"},
      {"/bad/\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(basename_label(c.text), c.label) << '"' << c.text << '"';
}

TEST(Metadata, JsonKeysInFixedOrder) {
  // The aggregate lists preview, modified and project after title, yet the JSON puts project
  // second and writes an absent project as null, so key order does not follow field order.
  store::Metadata m{"T", "P", "2025-01-01", std::nullopt, true, false};
  EXPECT_EQ(sources::metadata_json(m).dump(),
            R"({"title":"T","project":null,"preview":"P","modified":"2025-01-01","deleted":true,"subagent":false})");
  m.project = "proj";
  EXPECT_EQ(sources::metadata_json(m)["project"], "proj");
}

TEST(SourceIdentity, WorkbuddyHashesTheWholeIndex) {
  // An empty map hashes the two-character text "{}".
  EXPECT_EQ(source_identity(store::SourceId::kWorkbuddy, {}), base::blake3_hex("{}"));
  store::SessionMap a, b;
  // Built in opposite orders, the maps and their identities are equal.
  a["s2"].metadata.title = "two";
  a["s1"].metadata.title = "one";
  b["s1"].metadata.title = "one";
  b["s2"].metadata.title = "two";
  const std::string identity = source_identity(store::SourceId::kWorkbuddy, a);
  // blake3_hex gives 64 hex characters, one pair per byte of a 32-byte digest.
  EXPECT_EQ(identity.size(), 64u);
  EXPECT_EQ(identity, source_identity(store::SourceId::kWorkbuddy, b));
  // Keys appear in map order, s1 before s2, joined by commas with no spaces, and default metadata
  // renders as empty strings, a null project and false flags.
  EXPECT_EQ(identity,
            base::blake3_hex(R"({"s1":{"title":"one","project":null,"preview":"","modified":"","deleted":false,"subagent":false},)"
                             R"("s2":{"title":"two","project":null,"preview":"","modified":"","deleted":false,"subagent":false}})"));
  b["s2"].metadata.title = "renamed";
  EXPECT_NE(identity, source_identity(store::SourceId::kWorkbuddy, b));
  // Only WorkBuddy gets an identity, and the other sources return the empty string whatever the
  // map holds.
  EXPECT_EQ(source_identity(store::SourceId::kAntigravity, a), "");
  EXPECT_EQ(source_identity(store::SourceId::kCodex, a), "");
}

// The identity as it was first computed: one ordered JSON object built by
// inserting every entry, then written out and hashed.
std::string identity_from_object(const store::SessionMap& sessions) {
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the output follows the map's own iteration order.
  for (const auto& [id, session] : sessions) all[id] = sources::metadata_json(session.metadata);
  return base::blake3_hex(base::json::dump_ordered(all));
}

TEST(SourceIdentity, SameBytesAsTheWholeObject) {
  auto entry = [](std::string title, std::optional<std::string> project, bool deleted,
                  bool subagent) {
    return store::Session{store::Metadata{std::move(title), "pre\"view", "2025-04-01 08:00:00",
                                          std::move(project), deleted, subagent}};
  };
  store::SessionMap many;
  for (int i = 0; i < 3000; ++i) {
    // Keys count down as i rises (i = 0 gives "wb-02999"), so insertion runs opposite to key order
    // and only the map's ordering decides the hashed order. Project is null when i is a multiple
    // of 3, deleted follows i % 5 == 0 and subagent follows i % 7 == 0.
    many.emplace(fmt::format("wb-{:05}", 2999 - i),
                 entry(fmt::format("title {}", i), i % 3 ? std::optional<std::string>("p")
                                                         : std::nullopt,
                       i % 5 == 0, i % 7 == 0));
  }
  // The cases cover quotes, backslashes and control characters that need JSON escaping, an empty
  // key, an empty project string as distinct from null, text outside ASCII and a 3000-entry map.
  const std::vector<std::pair<std::string, store::SessionMap>> cases = {
      {"empty", {}},
      {"one", {{"s1", entry("one", std::nullopt, false, false)}}},
      {"escapes", {{"quote\"back\\slash", entry("tab\tnl\n\x01", "dir/\"x\"", true, false)},
                   {"", entry("", "", false, true)}}},
      {"non-ascii", {{"\xE5\xB7\xA5", entry("\xE4\xBD\x9C \xF0\x9F\x98\x80", "\xC3\xA9", false, false)},
                     {"Z", entry("broken \xFF", std::nullopt, false, false)},
                     {"\x7F", entry("del", std::nullopt, true, true)}}},
      {"many", many},
  };
  for (const auto& [name, sessions] : cases) {
    EXPECT_EQ(source_identity(store::SourceId::kWorkbuddy, sessions),
              identity_from_object(sessions))
        << name;
  }
}

}  // namespace
}  // namespace quorvel::sources
