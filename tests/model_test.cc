/*
 * Tests the store's value types and id helpers: parsing of source slugs and release locales,
 * strict object and positional array reading of desktop settings, the exact key order and defaults
 * of each record's JSON, reading of scan notes with and without the file-limit key, and the form
 * and uniqueness of generated ids. Most tests are tables of input and expected result, looped with
 * SCOPED_TRACE or a streamed message so a failure names its row. JSON input goes through one
 * strict parser that keeps duplicate keys, leaving the treatment of duplicates to each reader
 * under test.
 */
#include "store/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "store/ids.h"

namespace quorvel::store {
namespace {

// Keeps every duplicate key instead of failing or merging, so readers can be fed duplicates, and
// unwraps the result, so test inputs must be valid JSON.
ordered_json parse(const char* text) {
  return base::json::parse_strict(text, {.duplicates = base::json::DuplicateKeys::kKeepAll})
      .value();
}

TEST(SourceId, SlugsParseExactlyAndKeepTheirProperties) {
  const auto& all = SourceId::all();
  // Twelve known sources; each slug parses back to the source at the same index, so position()
  // equals its index in all().
  ASSERT_EQ(all.size(), 12u);
  for (size_t i = 0; i < all.size(); ++i) {
    auto parsed = SourceId::from_str(all[i].as_str());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->position(), i);
  }
  // Matching is exact: another case, surrounding spaces and the empty string all fail, and the
  // error names the input after 'unknown_source:'.
  for (std::string bad : {"Codex", " codex", "codex ", "chatGPT", ""}) {
    auto r = SourceId::from_str(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unknown_source:" + bad);
  }
  // Expected kind, capability, milestone, delivery mode and MCP support for a sample of the
  // sources.
  struct Row {
    SourceId id;
    std::string_view kind, capability, milestone, mode;
    bool mcp;
  } rows[] = {
      {SourceId::kCodex, "local", "read_write", "M1", "mcp_guide", true},
      {SourceId::kCursor, "local", "read_write", "M1", "mcp_guide", true},
      {SourceId::kWorkbuddy, "local", "read_write", "M3", "clipboard", false},
      {SourceId::kGrokBot, "local", "push_only", "M3", "clipboard", false},
      {SourceId::kDoubaoWork, "local", "push_only", "M3", "clipboard", false},
      {SourceId::kChatgpt, "cloud", "read_write", "M2", "web_inject", false},
      {SourceId::kDeepseek, "cloud", "read_write", "M2", "web_inject", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id.as_str());
    EXPECT_EQ(as_str(r.id.kind()), r.kind);
    EXPECT_EQ(as_str(r.id.capability()), r.capability);
    EXPECT_EQ(r.id.milestone(), r.milestone);
    EXPECT_EQ(as_str(r.id.delivery_mode()), r.mode);
    EXPECT_EQ(r.id.mcp_capable(), r.mcp);
  }
}

TEST(ReleaseLocale, LossyParsing) {
  // Lossy parsing trims whitespace, including the ideographic space, and ignores case; the cases
  // show 'zh-Hant-TW' and 'zh-HK' reading as traditional, 'zh_TW' and 'zh-han' as simplified, name
  // forms like 'Japanese' and 'kor' matching, and anything unrecognized falling back to English.
  struct Case {
    std::string_view in;
    ReleaseLocale want;
  } cases[] = {
      {"  ZH-Hant-TW ", ReleaseLocale::kZhTw}, {"zh-HK", ReleaseLocale::kZhTw},
      {"zh_TW", ReleaseLocale::kZhCn},         {"zh-han", ReleaseLocale::kZhCn},
      {"Japanese", ReleaseLocale::kJa},        {"kor", ReleaseLocale::kKo},
      {"z", ReleaseLocale::kEn},               {"", ReleaseLocale::kEn},
      {"fr", ReleaseLocale::kEn},              {"\u3000zh-tw\u3000", ReleaseLocale::kZhTw},
  };
  for (const auto& c : cases) EXPECT_EQ(locale_from_lossy(c.in), c.want) << c.in;
}

TEST(ReleaseLocale, StrictJsonReading) {
  // Strict reading takes the exact-case string, or an object whose single key is a variant and
  // whose value is null.
  EXPECT_EQ(locale_from_json("zh-TW").value(), ReleaseLocale::kZhTw);
  EXPECT_EQ(locale_from_json(parse(R"({"ko":null})")).value(), ReleaseLocale::kKo);
  // A lower-case spelling is rejected, and the error lists every accepted variant.
  auto bad = locale_from_json("zh-tw");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "unknown variant `zh-tw`, expected one of `en`, `zh-CN`, `zh-TW`, `ko`, `ja`");
  // A non-null value, two keys and a bare number are each rejected.
  EXPECT_FALSE(locale_from_json(parse(R"({"ko":1})")).has_value());
  EXPECT_FALSE(locale_from_json(parse(R"({"ko":null,"ja":null})")).has_value());
  EXPECT_FALSE(locale_from_json(3).has_value());
  // Writing gives the same exact-case string the strict reader accepts.
  EXPECT_EQ(ordered_json(as_str(ReleaseLocale::kZhTw)).dump(), "\"zh-TW\"");
}

TEST(DesktopSettings, ReadsObjectAndArrayForms) {
  // The repeated 'theme' key, outside the six fields, does not fail the read, unlike the repeated
  // 'locale' in the bad cases below.
  auto obj = DesktopSettings::from_json(parse(
      R"({"locale":"ja","autostart":true,"desensitizeDefault":false,
          "firstLocalToCloudPreviewDone":true,"alwaysPreviewBeforePush":false,
          "defaultMaxChars":50000,"theme":"dark","theme":"light"})"));
  ASSERT_TRUE(obj.has_value()) << obj.error().message();
  EXPECT_EQ(obj->locale, ReleaseLocale::kJa);
  EXPECT_TRUE(obj->autostart);
  EXPECT_EQ(obj->default_max_chars, 50000u);  // clamping is the settings store's job

  // The array form is positional, in the same order as the object keys, so the fifth element
  // (true) is alwaysPreviewBeforePush.
  auto arr = DesktopSettings::from_json(parse(R"(["en",false,true,false,true,2048])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_TRUE(arr->always_preview_before_push);

  // Each malformed input with its exact error: a missing field, an array of 5 or 7 instead of 6
  // elements, an integer for a boolean, a negative or fractional count, a bare string, and a
  // duplicate known field.
  struct Bad {
    const char* json;
    const char* message;
  } bad[] = {
      {R"({"locale":"en","autostart":true,"desensitizeDefault":false,"alwaysPreviewBeforePush":false,"defaultMaxChars":1})",
       "missing field `firstLocalToCloudPreviewDone`"},
      {R"(["en",false,true,false,true])",
       "invalid length 5, expected struct DesktopSettings with 6 elements"},
      {R"(["en",false,true,false,true,1,2])",
       "invalid length 7, expected struct DesktopSettings with 6 elements"},
      {R"({"locale":"en","autostart":1,"desensitizeDefault":false,"firstLocalToCloudPreviewDone":true,"alwaysPreviewBeforePush":false,"defaultMaxChars":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"(["en",false,true,false,true,-5])", "invalid value: integer `-5`, expected u64"},
      {R"(["en",false,true,false,true,1.5])", "invalid type: floating point `1.5`, expected u64"},
      {R"("en")", "invalid type: string \"en\", expected struct DesktopSettings"},
      {R"({"locale":"en","locale":"ja","autostart":true,"desensitizeDefault":false,"firstLocalToCloudPreviewDone":true,"alwaysPreviewBeforePush":false,"defaultMaxChars":1})",
       "duplicate field `locale`"},
  };
  for (const auto& b : bad) {
    auto r = DesktopSettings::from_json(parse(b.json));
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(Records, JsonCarriesEveryKeyInOrder) {
  ConversationSummary s;
  s.id = "conv_1";
  s.source_id = SourceId::kClaudeCode;
  s.external_id = "e";
  s.title = "T";
  s.preview_text = "p";
  s.message_count = 2;
  s.first_message_at = -5;
  s.last_message_at = 9;
  s.tags = {"a"};
  // Dumps are compared as exact text, so key order and every default are pinned: unset optionals
  // write null, flags false, counts zero and lists empty.
  EXPECT_EQ(s.to_json().dump(),
            R"({"id":"conv_1","sourceId":"claude_code","externalId":"e","title":"T",)"
            R"("displayTitle":null,"projectLabel":null,"previewText":"p","messageCount":2,)"
            R"("firstMessageAt":-5,"lastMessageAt":9,"pinned":false,"favorited":false,)"
            R"("archived":false,"userNote":"","tags":["a"],"redactedCount":0,)"
            R"("hasMemoryCard":false,"threadId":null,"threadTitle":null,"partialWarnings":[]})");

  // Positional init: seq 3, role, raw and redacted content, a redacted count of 1, and no creation
  // time, which writes null.
  ConversationMessage m{3, "user", "raw", "red", 1, std::nullopt};
  EXPECT_EQ(m.to_json().dump(),
            R"({"seq":3,"role":"user","contentRaw":"raw","contentRedacted":"red",)"
            R"("redactedCount":1,"createdAt":null})");

  MemoryCard card;
  card.conversation_id = "c";
  card.cli_provider = "claude";
  card.decisions = {"d"};
  EXPECT_EQ(card.to_json().dump(),
            R"({"conversationId":"c","cliProvider":"claude","sourceContentHash":"","isStale":false,)"
            R"("goal":"","decisions":["d"],"constraints":[],"openQuestions":[],)"
            R"("renderedMarkdown":"","createdAt":0,"updatedAt":0})");

  AppSourceInfo info;
  info.id = SourceId::kGemini;
  info.kind = SourceKind::kCloud;
  info.milestone = "M2";
  info.last_scan_at = 7;
  EXPECT_EQ(info.to_json().dump(),
            R"({"id":"gemini","kind":"cloud","capability":"read_write","milestone":"M2",)"
            R"("enabled":false,"mcpSupported":false,"mcpConfigured":false,"installDetected":false,)"
            R"("conversationCount":0,"lastScanAt":7,"lastErrorCode":null,"lastScanNote":null})");

  TaskThreadNode node;
  node.thread_id = "thr_1";
  node.conversation_id = "conv_1";
  node.link_origin = "manual";
  TaskThreadDetail detail;
  // Thread fields by position; the source ids keep their given order in the JSON.
  detail.thread = {"thr_1", "T", "", 1, {SourceId::kCodex, SourceId::kClaude}, 1, 2};
  detail.nodes.push_back(node);
  std::string dumped = detail.to_json().dump();
  // Only a prefix is compared because the node's nested summary is long; the node's unset fields
  // still show as null or zero.
  EXPECT_TRUE(dumped.starts_with(
      R"({"thread":{"id":"thr_1","title":"T","description":"","itemCount":1,)"
      R"("sourceIds":["codex","claude"],"createdAt":1,"updatedAt":2},"nodes":[{"threadId":"thr_1",)"
      R"("conversationId":"conv_1","parentConversationId":null,"linkOrigin":"manual",)"
      R"("handoffId":null,"position":0,"linkedAt":0,"summary":{"id":)"))
      << dumped;

  EXPECT_EQ((CliProviderInfo{"claude", "Claude Code", false, std::nullopt, "hint"}).to_json().dump(),
            R"({"id":"claude","displayName":"Claude Code","installed":false,"binaryPath":null,"installHint":"hint"})");
  // Default settings: simplified Chinese, desensitizing on and a 12000-character limit.
  EXPECT_EQ(DesktopSettings{}.to_json().dump(),
            R"({"locale":"zh-CN","autostart":false,"desensitizeDefault":true,)"
            R"("firstLocalToCloudPreviewDone":false,"alwaysPreviewBeforePush":false,"defaultMaxChars":12000})");
  // Only four keys appear in the JSON; the two trailing empty members are not written.
  EXPECT_EQ((ScanReport{1, 2, 3, {"w"}, {}, {}}).to_json().dump(),
            R"({"scannedSources":1,"addedOrUpdated":2,"skippedUnchanged":3,"warnings":["w"]})");

  HandoffPreview p;
  p.handoff_id = "hf_0123456789";
  p.from_conversation_id = "conv_1";
  p.target_source_id = SourceId::kChatgpt;
  p.delivery_mode = HandoffDeliveryMode::kWebInject;
  // fromSourceId was never set yet writes 'codex', and desensitized defaults to true.
  EXPECT_EQ(p.to_json().dump(),
            R"({"handoffId":"hf_0123456789","fromConversationId":"conv_1","fromSourceId":"codex",)"
            R"("targetSourceId":"chatgpt","deliveryMode":"web_inject","requiresPreviewModal":false,)"
            R"("isCrossBoundaryToCloud":false,"desensitized":true,"redactedCount":0,"payloadText":"",)"
            R"("targetInstallDetected":false})");
  EXPECT_EQ((HandoffExecuteResult{"hf_1", HandoffDeliveryMode::kMcpGuide, true, false, "n"}).to_json().dump(),
            R"({"handoffId":"hf_1","deliveryMode":"mcp_guide","copiedToClipboard":true,)"
            R"("launchedTarget":false,"launchNote":"n"})");
  EXPECT_EQ((McpConfigureResult{SourceId::kCursor, true, "/p", std::nullopt, std::nullopt, "s"}).to_json().dump(),
            R"({"sourceId":"cursor","configured":true,"configPath":"/p","backupPath":null,)"
            R"("errorCode":null,"manualSnippet":"s"})");
}

// A scan that stopped at its file limit is noted even when it skipped
// nothing; notes written before the limit was noted still read, as notes
// of scans that did not reach it.
TEST(ScanNote, NotesAReachedFileLimitAndReadsOlderNotes) {
  // Reaching the limit alone makes the note non-empty, with nothing skipped or failed.
  ScanNote limited;
  limited.scanned_at = 7;
  limited.file_limit_reached = true;
  EXPECT_FALSE(limited.empty());
  const std::string written = limited.to_json().dump();
  EXPECT_EQ(written, R"({"scannedAt":7,"failure":null,"skippedCount":0,"skipped":[],)"
                     R"("fileLimitReached":true})");
  struct Case {
    std::string json;
    std::optional<bool> file_limit_reached;  // none: not a note
  } cases[] = {
      {written, true},
      {R"({"scannedAt":7,"failure":null,"skippedCount":1,"skipped":[]})", false},
      {R"({"scannedAt":7,"failure":null,"skippedCount":0,"skipped":[],"fileLimitReached":false})",
       false},
      {R"({"scannedAt":7,"failure":null,"skippedCount":0,"skipped":[],"fileLimitReached":1})",
       std::nullopt},
      {R"({"scannedAt":7,"failure":null,"skippedCount":0,"skipped":[],"fileLimitReached":null})",
       std::nullopt},
  };
  // A note without fileLimitReached reads as false; a present value must be a boolean, since 1 or
  // null makes the whole note unreadable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto note = ScanNote::from_json(parse(c.json.c_str()));
    // A note that fails to read maps to nullopt, matching the table's empty expectation.
    EXPECT_EQ(note ? std::optional<bool>(note->file_limit_reached) : std::nullopt,
              c.file_limit_reached);
  }
}

TEST(Ids, ConversationIdIsStableAndDependsOnSource) {
  // The id is deterministic for a given source and external id.
  EXPECT_EQ(stable_conversation_id(SourceId::kCodex, "abc"), "conv_57af2f251e9883e7");
  EXPECT_NE(stable_conversation_id(SourceId::kClaude, "abc"),
            stable_conversation_id(SourceId::kCodex, "abc"));
  // Length 21: the five-character 'conv_' prefix plus sixteen characters, as in the fixed example
  // above.
  EXPECT_EQ(stable_conversation_id(SourceId::kClaude, "x").size(), 21u);
}

TEST(Ids, HandoffIdsNeverRepeatAcrossThreads) {
  // Eight threads each make 1000 ids; each thread pushes only to its own vector, so no locking is
  // needed.
  std::vector<std::vector<std::string>> per_thread(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < per_thread.size(); ++t) {
    // t is captured by value so each thread keeps its own index after the loop moves on.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        per_thread[t].push_back(generate_handoff_id("conv_1", SourceId::kChatgpt, 1000));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  // 13 characters: 'hf_' followed by ten lowercase hex digits.
  auto well_formed = [](const std::string& id) {
    return id.size() == 13 && id.starts_with("hf_") &&
           id.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
  };
  for (const auto& ids : per_thread) {
    for (const auto& id : ids) {
      ASSERT_TRUE(well_formed(id)) << id;
      seen.insert(id);
    }
  }
  // 8 × 1000 = 8000 distinct ids means none repeated, within or across threads.
  EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
}  // namespace quorvel::store
