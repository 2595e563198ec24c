/*
 * Tests parse_jsonl, which reads a JSON-lines transcript through a ByteReader and returns
 * IngestConversation values for a given source dialect, and tests LineReader on its own. The parse
 * helper fixes the path, file time and file size, so tests vary only the reader, source, fallback
 * id and session index. parse_dump parses the same data whole and in 7-byte reads, requires equal
 * dumps, and returns the dump text for comparison. Cases cover per-dialect fixtures, single-record
 * rules, Claude session order, the per-line byte limit and its warnings, conversations built from
 * an index entry alone, and read failure.
 */
#include "sources/jsonl.h"

#include <gtest/gtest.h>

#include "source_test_util.h"

namespace quorvel::sources {
namespace {

using testing::dump;
using testing::source_fixture;

// The file time passed to every parse. Dumps show it at both ends of the time range when no record
// carries a usable time, and the index-only case gives it to a message whose index time does not
// parse.
constexpr int64_t kMtime = 1750000000000;

// The path and the size of 1234 are what IndexEntryAlone expects back as source_path and
// source_size_bytes.
Result<std::vector<store::IngestConversation>> parse(ByteReader* reader, store::SourceId source,
                                                     std::string_view fallback_id,
                                                     const store::SessionMap& sessions = {}) {
  return parse_jsonl(reader, source, "/root/file.jsonl", fallback_id, kMtime, 1234, sessions);
}

// On a failed parse the failure is recorded and an empty string is returned. The caller's
// comparison then fails too, instead of dumping a Result that holds no value.
std::string parse_dump(std::string_view data, store::SourceId source, std::string_view fallback_id,
                       const store::SessionMap& sessions = {}) {
  StringReader reader(data);
  auto all = parse(&reader, source, fallback_id, sessions);
  EXPECT_TRUE(all.has_value()) << all.error().full();
  if (!all) return {};
  // Served a few bytes at a time, the file gives the same result.
  StringReader slow(data, 7);
  auto again = parse(&slow, source, fallback_id, sessions);
  EXPECT_TRUE(again.has_value());
  if (again) {
    EXPECT_EQ(dump(*again), dump(*all));
  }
  return dump(*all);
}

// As the expected texts show, each conversation dumps as id | title | project | first..last time |
// warnings, followed by one role@time: text line per message, with - where a value is absent.
TEST(ParseJsonl, Dialects) {
  // The Antigravity entry supplies title and project, and its preview goes unused because the
  // transcript has messages. The Workbuddy entry's title is blank, so the first user message
  // becomes the title.
  store::SessionMap antigravity_index, workbuddy_index;
  antigravity_index["7d3e9c1a-0b6f-4f53-9a55-2f1c0e8d4b21"].metadata =
      store::Metadata{"Release planning", "unused preview", "2025-04-02T00:00:00Z", "proj-x", false, false};
  workbuddy_index["wb-7"].metadata = store::Metadata{"  ", "", "", std::nullopt, false, false};

  struct Case {
    std::string_view fixture;
    store::SourceId source;
    std::string_view fallback_id;
    const store::SessionMap* sessions;
    std::string_view want;
  };
  // Gives the dialects without an index an empty map to point at.
  const store::SessionMap none;
  const Case cases[] = {
      {"codex/sessions/2025/01/02/rollout-2025-01-02T03-04-05-sess.jsonl", store::SourceId::kCodex,
       "rollout-2025-01-02T03-04-05-sess", &none,
       // Records before the session record stay under the file's name; the
       // analysis channel, a recipient, other payload types and roles are
       // passed over; a message that is only injected context is dropped.
       "0194a1b2-sess-alpha | Fix the failing build | alpha | 1735787048000..1735787056000 | "
       "skipped_malformed_lines:1\n"
       "  user@1735787048000: Fix the failing build\n"
       "  assistant@1735787055000: The build passes now.\n"
       "  assistant@1735787056000: Anything else?\n"
       "rollout-2025-01-02T03-04-05-sess | asked before the session record | - | "
       "1735787045000..1735787045000 | skipped_malformed_lines:1\n"
       "  user@1735787045000: asked before the session record\n"},
      {"claude_code/projects/-work-app/5f0c2a4e-8b1d-4c3e-9f7a-1d2e3f4a5b6c.jsonl",
       store::SourceId::kClaudeCode, "5f0c2a4e-8b1d-4c3e-9f7a-1d2e3f4a5b6c", &none,
       // Sidechain, compact-summary and meta records count for nothing, not
       // even their session id or working directory; tool results and
       // thinking carry no text; a role-less message takes its type.
       "s0 | an earlier session | other | 1740822000000..1740822000000 | \n"
       "  user@1740822000000: an earlier session\n"
       "s1 | Hello there | app | 1740823200000..1740823209000 | \n"
       "  user@1740823200000: Hello there\n"
       "  assistant@1740823205000: Hi, how can I help?\n"
       "  user@1740823209000: meta as text is no flag\n"},
      {"antigravity/brain/7d3e9c1a-0b6f-4f53-9a55-2f1c0e8d4b21/.system_generated/logs/"
       "transcript.jsonl",
       store::SourceId::kAntigravity, "7d3e9c1a-0b6f-4f53-9a55-2f1c0e8d4b21", &antigravity_index,
       "7d3e9c1a-0b6f-4f53-9a55-2f1c0e8d4b21 | Release planning | proj-x | "
       "1743494400000..1743494405000 | \n"
       "  user@1743494400000: Plan the release\n"
       "  assistant@1743494405000: Here is the plan.\n"},
      {"cursor/projects/shop/agent-transcripts/a41c.jsonl", store::SourceId::kCursor, "a41c", &none,
       "a41c | Why is checkout slow? | - | 1750000000000..1750000000000 | \n"
       "  user@-: Why is checkout slow?\n"
       "  assistant@-: Profiling shows N+1 queries.\n"
       "  assistant@-: inner content wins\n"
       "  assistant@-: outer used\n"},
      {"workbuddy/projects/notes/wb-7.jsonl", store::SourceId::kWorkbuddy, "wb-7", &workbuddy_index,
       // A blank index title gives way to the first user message; a CRLF line
       // and a last line without a line feed are read.
       "wb-7 | Summarise my notes | notes | 1700000000000..1700000100000 | \n"
       "  user@1700000000000: Summarise my notes\n"
       "  assistant@1700000060000: Here is a summary.\n"
       "  user@1700000100000: last line without a line feed\n"},
  };
  for (const auto& c : cases) {
    auto data = testing::read_file(source_fixture(c.fixture));
    EXPECT_EQ(parse_dump(data, c.source, c.fallback_id, *c.sessions), c.want) << c.fixture;
  }
}

// Each case gives a source and a few record lines, parsed with fallback id f, and an empty want
// means no conversation came out. A timestamp key, even a null one, hides created_at, which
// otherwise may be a date string. The project is the last path part of the first cwd other than /.
// With no user message, as in the role case, the title falls back to the id f.
TEST(ParseJsonl, RecordRules) {
  struct Case {
    const char* name;
    store::SourceId source;
    std::string_view lines;
    std::string_view want;
  };
  const Case cases[] = {
      {"timestamp key wins even when null", store::SourceId::kWorkbuddy,
       R"({"type":"message","role":"user","content":"a","timestamp":null,"created_at":1700000000})",
       "f | a | - | 1750000000000..1750000000000 | \n  user@-: a\n"},
      {"created_at without timestamp", store::SourceId::kWorkbuddy,
       R"({"type":"message","role":"user","content":"a","created_at":"2024-01-02 03:04:05"})",
       "f | a | - | 1704164645000..1704164645000 | \n  user@1704164645000: a\n"},
      {"project from the first record with a usable cwd", store::SourceId::kClaudeCode,
       "{\"type\":\"user\",\"cwd\":\"/\",\"message\":{\"content\":\"x\"}}\n"
       "{\"type\":\"user\",\"cwd\":\"/w/first\",\"message\":{\"content\":\"y\"}}\n"
       "{\"type\":\"user\",\"cwd\":\"/w/second\",\"message\":{\"content\":\"z\"}}\n",
       "f | x | first | 1750000000000..1750000000000 | \n  user@-: x\n  user@-: y\n  user@-: z\n"},
      {"codex session_meta takes cwd from its payload only", store::SourceId::kCodex,
       "{\"type\":\"session_meta\",\"cwd\":\"/w/outer\",\"payload\":{\"id\":5}}\n"
       "{\"type\":\"response_item\",\"cwd\":\"/w/later\",\"payload\":{\"type\":\"message\","
       "\"role\":\"user\",\"content\":\"q\"}}\n",
       "f | q | later | 1750000000000..1750000000000 | \n  user@-: q\n"},
      {"non-object records and empty texts yield nothing", store::SourceId::kCursor,
       "42\n[1,2]\n\"text\"\n{\"role\":\"user\",\"content\":\"   \"}\n"
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\" \"}]}\n",
       ""},
      {"claude message role wins over the record type", store::SourceId::kClaudeCode,
       R"({"type":"user","message":{"role":"assistant","content":"from the assistant"}})",
       "f | f | - | 1750000000000..1750000000000 | \n  assistant@-: from the assistant\n"},
      {"claude role other than user or assistant", store::SourceId::kClaudeCode,
       R"({"type":"assistant","message":{"role":"system","content":"hidden"}})", ""},
      {"other sources take nothing", store::SourceId::kChatgpt,
       R"({"type":"message","role":"user","content":"x"})", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dump(c.lines, c.source, "f"), c.want) << c.name;
  }
}

// Claude records are grouped by sessionId, and the groups come out in byte order of the id, so
// Beta precedes alpha and zeta. Messages keep file order within a session, and each title is that
// session's first user message.
TEST(ParseJsonl, ClaudeSessionsInAscendingIdOrder) {
  std::string lines =
      "{\"type\":\"user\",\"sessionId\":\"zeta\",\"message\":{\"content\":\"z1\"}}\n"
      "{\"type\":\"user\",\"sessionId\":\"alpha\",\"message\":{\"content\":\"a1\"}}\n"
      "{\"type\":\"user\",\"sessionId\":\"zeta\",\"message\":{\"content\":\"z2\"}}\n"
      "{\"type\":\"user\",\"sessionId\":\"Beta\",\"message\":{\"content\":\"b1\"}}\n";
  EXPECT_EQ(parse_dump(lines, store::SourceId::kClaudeCode, "file"),
            "Beta | b1 | - | 1750000000000..1750000000000 | \n  user@-: b1\n"
            "alpha | a1 | - | 1750000000000..1750000000000 | \n  user@-: a1\n"
            "zeta | z1 | - | 1750000000000..1750000000000 | \n  user@-: z1\n  user@-: z2\n");
}

// A Claude Code user record of exactly `size` bytes.
std::string record_of_size(size_t size, std::string_view text = "big") {
  // The text goes into the message content and x bytes pad the rest, so size must be at least the
  // head plus the tail for the padding count to make sense.
  std::string head = R"({"type":"user","message":{"content":")" + std::string(text) + R"("},"pad":")";
  std::string tail = R"("})";
  std::string line = head;
  line.append(size - head.size() - tail.size(), 'x');
  line += tail;
  return line;
}

// The asserts pin kMaxLineBytes at 2097152. A line of exactly that length is parsed; one byte more
// drops the line, counts it in omitted_oversized_records, and the next line is still read. Each
// case runs with 1 MiB reads and with 4093, an odd size, so line ends fall at varied places within
// reads.
TEST(ParseJsonl, LineLimits) {
  const std::string at_limit = record_of_size(kMaxLineBytes, "at the limit");
  const std::string over_limit = record_of_size(kMaxLineBytes + 1, "over the limit");
  ASSERT_EQ(at_limit.size(), 2097152u);
  ASSERT_EQ(over_limit.size(), 2097153u);
  const std::string ok = R"({"type":"user","message":{"content":"after"}})";
  struct Case {
    const char* name;
    std::string data;
    std::string_view texts;
    std::string_view warnings;
  };
  // In the blank-line case, lines of spaces, tabs, a form feed or a lone carriage return are
  // skipped without a warning. The cut-off {"type": and a line holding only a vertical tab are
  // both counted, giving skipped_malformed_lines:2.
  const Case cases[] = {
      {"a line of exactly the limit is kept", at_limit + "\n" + ok + "\n", "at the limit|after|", ""},
      {"one byte more is counted, the next line read", over_limit + "\n" + ok + "\n", "after|",
       "omitted_oversized_records:1"},
      {"an oversized last line without a line feed", ok + "\n" + over_limit, "after|",
       "omitted_oversized_records:1"},
      {"an oversized line with a carriage return", over_limit + "\r\n" + ok + "\r\n" + over_limit,
       "after|", "omitted_oversized_records:2"},
      {"last line at the limit without a line feed", ok + "\n" + at_limit, "after|at the limit|", ""},
      {"blank lines are not counted, malformed ones are",
       "\n \t\f\r\n" + ok + "\n{\"type\":\n\v\n" + ok, "after|after|", "skipped_malformed_lines:2"},
      {"oversized and malformed together", over_limit + "\nnot json\n" + ok, "after|",
       "omitted_oversized_records:1,skipped_malformed_lines:1"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1} << 20, size_t{4093}}) {
      StringReader reader(c.data, chunk);
      auto all = parse(&reader, store::SourceId::kClaudeCode, "f");
      ASSERT_TRUE(all.has_value()) << c.name;
      ASSERT_EQ(all->size(), 1u) << c.name;
      std::string texts, warnings;
      for (const auto& m : (*all)[0].messages) texts += m.text + "|";
      // Warnings are joined with commas in the order the conversation lists them.
      for (const auto& w : (*all)[0].warnings) warnings += (warnings.empty() ? "" : ",") + w;
      EXPECT_EQ(texts, c.texts) << c.name << " chunk " << chunk;
      EXPECT_EQ(warnings, c.warnings) << c.name << " chunk " << chunk;
    }
  }
}

// max_total caps the bytes read in all. With 6, the reader sees only "one\ntw", so next gives one,
// then the cut-off tw as a last line, then false.
TEST(LineReader, StopsAtTheReadAllowance) {
  StringReader in("one\ntwo\nthree\n");
  LineReader lines(in, /*max_total=*/6);
  std::string_view line;
  std::vector<std::string> got;
  for (;;) {
    // next yields an error, true with a line in line, or false once nothing is left.
    auto more = lines.next(&line);
    ASSERT_TRUE(more.has_value());
    if (!*more) break;
    got.emplace_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "tw"}));
}

// With no file, or a file that yields no messages, the index entry alone makes one conversation.
// It has a single user message from the preview with system-reminder markup removed, takes its
// title from that text when the entry's title is empty, and carries metadata_preview_only. A blank
// preview, or an id not in the index, gives no conversation.
TEST(ParseJsonl, IndexEntryAlone) {
  store::SessionMap index;
  index["cid"].metadata =
      store::Metadata{"", "  Preview <system-reminder>x</system-reminder> text ",
                      "2025-05-01T00:00:00Z", std::nullopt, false, false};
  index["blank"].metadata = store::Metadata{"T", " \n ", "", std::nullopt, false, false};
  index["bad-time"].metadata =
      store::Metadata{"Kept title", "p", "not a time", "proj", false, false};

  // An absent file: the index entry gives one user message from the preview.
  auto absent = parse(nullptr, store::SourceId::kAntigravity, "cid", index);
  ASSERT_TRUE(absent.has_value());
  ASSERT_EQ(absent->size(), 1u);
  const store::IngestConversation& c = (*absent)[0];
  EXPECT_EQ(c.warnings, std::vector<std::string>{"metadata_preview_only"});
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].role, "user");
  EXPECT_EQ(c.messages[0].created_at, 1746057600000);
  EXPECT_EQ(c.first_message_at, 1746057600000);
  EXPECT_EQ(c.title, c.messages[0].text);
  EXPECT_EQ(c.messages[0].text.find("system-reminder"), std::string::npos) << c.messages[0].text;
  EXPECT_EQ(c.source_path, "/root/file.jsonl");
  EXPECT_EQ(c.source_size_bytes, 1234);

  EXPECT_TRUE(parse(nullptr, store::SourceId::kAntigravity, "blank", index)->empty());
  EXPECT_TRUE(parse(nullptr, store::SourceId::kAntigravity, "unknown", index)->empty());

  // A file without usable messages falls back the same way; a modified text
  // that is no time gives way to the file's time.
  StringReader empty("\n{\"type\":\"TOOL_CALL\"}\n");
  auto from_file = parse(&empty, store::SourceId::kAntigravity, "bad-time", index);
  ASSERT_TRUE(from_file.has_value());
  EXPECT_EQ(dump(*from_file),
            "bad-time | Kept title | proj | 1750000000000..1750000000000 | metadata_preview_only\n"
            "  user@1750000000000: p\n");
}

// The failing read turns the whole parse into an error whose errnum is EIO, rather than a
// conversation built from the line the reader holds.
TEST(ParseJsonl, ReadErrorFailsTheFile) {
  testing::FailingReader reader("{\"type\":\"user\",\"message\":{\"content\":\"x\"}}\n");
  auto all = parse(&reader, store::SourceId::kClaudeCode, "f");
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().errnum(), EIO);
}

}  // namespace
}  // namespace quorvel::sources
