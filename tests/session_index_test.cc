#include "session_index.h"

#include <gtest/gtest.h>

#include "hash.h"

namespace quorvel::sources {
namespace {

TEST(ValidCid, RejectsWhatCannotNameAFolder) {
  struct Case {
    std::string_view text;
    bool valid;
  };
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
  Metadata m{"T", "P", "2025-01-01", std::nullopt, true, false};
  EXPECT_EQ(metadata_json(m).dump(),
            R"({"title":"T","project":null,"preview":"P","modified":"2025-01-01","deleted":true,"subagent":false})");
  m.project = "proj";
  EXPECT_EQ(metadata_json(m)["project"], "proj");
}

TEST(SourceIdentity, WorkbuddyHashesTheWholeIndex) {
  EXPECT_EQ(source_identity(SourceId::kWorkbuddy, {}), blake3_hex("{}"));
  SessionMap a, b;
  // Built in opposite orders, the maps and their identities are equal.
  a["s2"].metadata.title = "two";
  a["s1"].metadata.title = "one";
  b["s1"].metadata.title = "one";
  b["s2"].metadata.title = "two";
  const std::string identity = source_identity(SourceId::kWorkbuddy, a);
  EXPECT_EQ(identity.size(), 64u);
  EXPECT_EQ(identity, source_identity(SourceId::kWorkbuddy, b));
  EXPECT_EQ(identity,
            blake3_hex(R"({"s1":{"title":"one","project":null,"preview":"","modified":"","deleted":false,"subagent":false},)"
                       R"("s2":{"title":"two","project":null,"preview":"","modified":"","deleted":false,"subagent":false}})"));
  b["s2"].metadata.title = "renamed";
  EXPECT_NE(identity, source_identity(SourceId::kWorkbuddy, b));
  EXPECT_EQ(source_identity(SourceId::kAntigravity, a), "");
  EXPECT_EQ(source_identity(SourceId::kCodex, a), "");
}

}  // namespace
}  // namespace quorvel::sources
