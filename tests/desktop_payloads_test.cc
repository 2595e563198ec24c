/*
 * Checks how command payload records decode from JSON and the exact error message each failure
 * gives. `parse` keeps duplicate keys so each record's `from_json` decides about them. `error_of`
 * and `decode` wrap `R::from_json` for any record type, one returning just the message and the
 * other the value. The tests cover object and array forms, field-count limits, integer strictness,
 * ignored unknown keys, omitted null optionals and the three-state display title.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "payloads.h"

namespace quorvel::desktop {
namespace {

// Keeps duplicate keys, so duplicate handling is tested in `from_json` and not in the parser. On a
// parse failure it returns a null value, which then fails decoding.
ordered_json parse(std::string_view text) {
  base::json::StrictOptions options;
  options.duplicates = base::json::DuplicateKeys::kKeepAll;
  auto v = base::json::parse_strict(text, options);
  EXPECT_TRUE(v) << text << ": " << v.error().full();
  return v ? *v : ordered_json();
}

// The decoding error of `text` as record R, or "" when it decodes.
template <typename R>
std::string error_of(std::string_view text) {
  // Returns only the short message, not `full()`, so the cases compare stable text.
  auto r = R::from_json(parse(text));
  return r ? std::string() : r.error().message();
}

template <typename R>
R decode(std::string_view text) {
  auto r = R::from_json(parse(text));
  EXPECT_TRUE(r) << text << ": " << r.error().full();
  // Returns a default record on failure so the test can go on checking other fields.
  return r ? *r : R{};
}

TEST(PayloadsTest, DecodingFailuresNameTheirCause) {
  struct Case {
    std::function<std::string(std::string_view)> decode;
    std::string_view text;
    std::string_view error;
  };
  // Each template instance converts to the std::function that the Case table stores.
  const auto list = error_of<ListQueryPayload>;
  const auto curation = error_of<CurationPayload>;
  const auto card = error_of<SaveMemoryCardPayload>;
  const auto prepare = error_of<HandoffPreparePayload>;
  const auto execute = error_of<HandoffExecutePayload>;
  // Array forms must carry the exact field count. Integral-looking floats such as 20.0 and 2e1 are
  // refused for u64, and -1 is refused as a value rather than a type.
  const Case cases[] = {
      {list, "[null,null,null,null]",
       "invalid length 4, expected struct ListQueryPayload with 5 elements"},
      {list, "[null,null,null,null,null,null]",
       "invalid length 6, expected fewer elements in array"},
      {list, R"({"limit":20.0})", "invalid type: floating point `20.0`, expected u64"},
      {list, R"({"limit":2e1})", "invalid type: floating point `20.0`, expected u64"},
      {list, R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
      {list, R"({"pinnedOnly":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {list, "7", "invalid type: integer `7`, expected struct ListQueryPayload"},
      {curation, R"({"conversationId":"a","conversationId":"b"})",
       "duplicate field `conversationId`"},
      {curation, R"("conv_1")", "invalid type: string \"conv_1\", expected struct CurationPayload"},
      {curation, R"({"pinned":true})", "missing field `conversationId`"},
      {curation, R"({"conversationId":null})", "invalid type: null, expected a string"},
      {curation, R"({"conversationId":"c","tags":["a",5]})",
       "invalid type: integer `5`, expected a string"},
      {curation, R"({"conversationId":"c","tags":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {curation, R"({"conversationId":"c","displayTitle":3})",
       "invalid type: integer `3`, expected a string"},
      {curation, R"(["c"])", "invalid length 1, expected struct CurationPayload with 7 elements"},
      {card,
       R"({"conversationId":"c","goal":"g","decisions":[],"constraints":null,"openQuestions":[]})",
       "invalid type: null, expected a sequence"},
      {card, R"({"conversationId":"c","goal":"g","decisions":[],"constraints":[]})",
       "missing field `openQuestions`"},
      {card, "[]", "invalid length 0, expected struct SaveMemoryCardPayload with 5 elements"},
      {prepare, R"({"conversationId":"c","targetSourceId":"codex","desensitizeOverride":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {prepare, R"({"targetSourceId":"codex"})", "missing field `conversationId`"},
      {prepare, "true", "invalid type: boolean `true`, expected struct HandoffPreparePayload"},
      {execute, R"({"handoffId":5})", "invalid type: integer `5`, expected a string"},
      {execute,
       R"({"handoffId":"h","fromConversationId":"c","targetSourceId":"claude","payloadText":"t",)"
       R"("desensitized":true})",
       "missing field `previewConfirmed`"},
      {execute, R"(["h","c","claude","t",true,true,null,null])",
       "invalid length 8, expected fewer elements in array"},
  };
  // Compares the whole message, including the record name and the expected field count.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.text), c.error) << c.text;
}

TEST(PayloadsTest, UnknownKeysAreIgnoredAndNullOptionalsAreLeftOut) {
  // Unknown keys are skipped even when repeated with different types; duplicates are refused only
  // for known fields, as the curation case shows.
  ListQueryPayload limited = decode<ListQueryPayload>(R"({"limit":20,"theme":"dark","theme":1})");
  EXPECT_EQ(limited.limit, 20u);
  EXPECT_FALSE(limited.source_id);

  // An empty object, an all-null array of five and an object of explicit nulls all decode to the
  // default record.
  const ListQueryPayload empty = decode<ListQueryPayload>("{}");
  EXPECT_EQ(empty, ListQueryPayload{});
  EXPECT_EQ(decode<ListQueryPayload>("[null,null,null,null,null]"), empty);
  EXPECT_EQ(
      decode<ListQueryPayload>(
          R"({"sourceId":null,"search":null,"pinnedOnly":null,"favoritedOnly":null,"limit":null})"),
      empty);

  // Array order is sourceId, search, pinnedOnly, favoritedOnly, limit; a limit of 0 stays 0.
  ListQueryPayload full = decode<ListQueryPayload>(R"([" codex","bug",true,false,0])");
  EXPECT_EQ(full.source_id, " codex");  // passed on untrimmed
  EXPECT_EQ(full.search, "bug");
  EXPECT_EQ(full.pinned_only, true);
  EXPECT_EQ(full.favorited_only, false);
  EXPECT_EQ(full.limit, 0u);
}

TEST(PayloadsTest, DisplayTitleHasThreeStates) {
  using Title = store::Clearable<std::string>;
  // A present but empty optional means "clear the title", unlike a nullopt Clearable, which means
  // "leave it unchanged".
  const Title cleared = std::optional<std::string>();
  struct Case {
    std::string_view text;
    Title title;
  };
  // An absent key leaves the title unchanged. An explicit null, an empty string, whitespace-only
  // text or a null array slot all clear it, and other text is trimmed at both ends.
  const Case cases[] = {
      {R"({"conversationId":"c"})", std::nullopt},
      {R"({"conversationId":"c","displayTitle":null})", cleared},
      {R"({"conversationId":"c","displayTitle":"  Release plan \n"})",
       std::optional<std::string>("Release plan")},
      {R"({"conversationId":"c","displayTitle":" \t "})", cleared},
      {R"({"conversationId":"c","displayTitle":""})", cleared},
      {R"(["c",null,null,null,null,null,null])", cleared},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode<CurationPayload>(c.text).display_title, c.title) << c.text;
  }
}

TEST(PayloadsTest, RecordsDecodeFromObjectsAndArraysAlike) {
  CurationPayload curation = decode<CurationPayload>(
      R"({"tags":["a","b"],"userNote":"n","archived":false,"favorited":null,"pinned":true,)"
      R"("displayTitle":null,"conversationId":"conv_1"})");
  // The array order is conversationId, displayTitle, pinned, favorited, archived, userNote, tags;
  // object key order does not matter.
  EXPECT_EQ(curation, decode<CurationPayload>(R"(["conv_1",null,true,null,false,"n",["a","b"]])"));
  EXPECT_EQ(curation.conversation_id, "conv_1");
  EXPECT_EQ(curation.display_title, store::Clearable<std::string>(std::optional<std::string>()));
  EXPECT_EQ(curation.pinned, true);
  // A null `favorited` leaves the optional empty rather than false.
  EXPECT_FALSE(curation.favorited);
  EXPECT_EQ(curation.tags, (std::vector<std::string>{"a", "b"}));

  SaveMemoryCardPayload card = decode<SaveMemoryCardPayload>(
      R"({"conversationId":"c","goal":"g","decisions":["d"],"constraints":[],)"
      R"("openQuestions":["q1","q2"]})");
  EXPECT_EQ(card, decode<SaveMemoryCardPayload>(R"(["c","g",["d"],[],["q1","q2"]])"));
  EXPECT_EQ(card.open_questions.size(), 2u);

  HandoffPreparePayload prepare =
      decode<HandoffPreparePayload>(R"({"conversationId":"c","targetSourceId":"gemini"})");
  EXPECT_EQ(prepare.target_source_id, "gemini");
  EXPECT_FALSE(prepare.desensitize_override);
  // An explicit false is kept as a present value, distinct from an absent override.
  EXPECT_EQ(decode<HandoffPreparePayload>(R"(["c","gemini",false])").desensitize_override, false);

  const std::string_view execute_text =
      R"({"handoffId":"hf_0123456789","fromConversationId":"c","targetSourceId":"claude",)"
      R"("payloadText":"text","desensitized":true,"previewConfirmed":false})";
  HandoffExecutePayload execute = decode<HandoffExecutePayload>(execute_text);
  // The execute array takes seven elements, the last being alwaysPreviewNextTime; an eighth is
  // refused, as an earlier case shows.
  EXPECT_EQ(execute, decode<HandoffExecutePayload>(
                         R"(["hf_0123456789","c","claude","text",true,false,null])"));
  EXPECT_EQ(execute.payload_text, "text");
  EXPECT_TRUE(execute.desensitized);
  EXPECT_FALSE(execute.always_preview_next_time);
  EXPECT_EQ(decode<HandoffExecutePayload>(R"(["hf_0123456789","c","claude","text",true,true,true])")
                .always_preview_next_time,
            true);
}

TEST(PayloadsTest, SettingsRefuseARepeatedFieldAndKeepTheRecordRules) {
  const std::string_view settings =
      R"("autostart":false,"desensitizeDefault":true,"firstLocalToCloudPreviewDone":false,)"
      R"("alwaysPreviewBeforePush":true,"defaultMaxChars":40000)";
  // The unknown "theme" key is ignored, and "ja" maps to the matching release locale.
  auto ok = settings_from_json(
      parse(std::string(R"({"locale":"ja","theme":"x",)") + std::string(settings) + "}"));
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->locale, store::ReleaseLocale::kJa);
  EXPECT_TRUE(ok->always_preview_before_push);
  EXPECT_EQ(ok->default_max_chars, 40000u);  // clamped by the store, not here

  // A repeated known field is refused for settings just as for records.
  auto repeated = settings_from_json(
      parse(std::string(R"({"locale":"ja","locale":"en",)") + std::string(settings) + "}"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate field `locale`");

  auto missing = settings_from_json(parse(R"({"locale":"en"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `autostart`");

  // The array form is accepted too; its second element sets autostart.
  auto array = settings_from_json(parse(R"(["en",true,true,false,false,2048])"));
  ASSERT_TRUE(array) << array.error().full();
  EXPECT_TRUE(array->autostart);
}

}  // namespace
}  // namespace quorvel::desktop
