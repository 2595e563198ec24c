/*
 * Tests request decoding. decode_request turns a frame body into one NmhRequest alternative or
 * refuses it, and encode_request writes a body that decodes back to an equal value.
 * decode_batch_element decodes the raw elements a batch request keeps, and encode_chunk_messages
 * and decode_chunk_messages convert message lists to and from text. The builders below wrap one
 * varying part into an otherwise valid request, so each table row tests a single member.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "request.h"

namespace quorvel::nmh {
namespace {

// Names follow the order of NmhRequest's alternatives and are picked by index(), so this order
// must match the variant.
std::string action_of(const NmhRequest& r) {
  static constexpr const char* kNames[] = {"ping", "upsert_conversation",
                                           "upsert_conversation_chunk", "sync_recent_batch",
                                           "claim_injection"};
  return kNames[r.index()];
}

// A nesting of `levels` arrays: "[[...]]".
std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A minimal valid conversation object with one message.
const std::string kConv =
    R"({"sourceId":"chatgpt","externalId":"e1","title":"t","messages":[{"role":"user","text":"hi"}]})";
const std::string kMsg = R"({"role":"user","text":"hi"})";

// An upsert request whose only message is `message`, given in object or array form.
std::string upsert_with_message(const std::string& message) {
  return R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e",)"
         R"("title":"t","messages":[)" + message + "]}}";
}

// A chunk request with every member but chunkIndex and totalChunks, which `members` supplies after
// the comma already present.
std::string chunk_with(const std::string& members) {
  return R"({"action":"upsert_conversation_chunk","transferId":"x","sourceId":"chatgpt",)"
         R"("externalId":"e","title":"t","messages":[],)" + members + "}";
}

// A claim request whose targetSourceId is the raw JSON text `target`.
std::string claim_with(const std::string& target) {
  return R"({"action":"claim_injection","token":"tok","targetSourceId":)" + target + "}";
}

// Surrounding whitespace is allowed, but trailing text, a byte order mark, comments, trailing
// commas or single quotes refuse the body. Unknown members and repeats of members the action does
// not use are ignored, but a repeated, miscased or non-string action is refused. Array forms need
// the action's exact arity. An overflowing 1e400 is refused, while a huge integer in an ignored
// member is not. Invalid UTF-8 or a lone surrogate escape anywhere refuses the body. Counting the
// outer object, 127 nesting levels decode and 128 do not.
TEST(NmhRequest, BodyToActionOrRefusal) {
  // upsert_conversation needs conversation exactly once. Inside it, a repeated known member such
  // as title is refused, but a repeated unknown one is not. messages must be an array of messages,
  // title a string, updatedAt a number, handoffId a string and metadataOnly a boolean, with null
  // refused for metadataOnly. A differently cased source id is accepted. The array conversation
  // has six or seven elements, and the seventh must be a boolean.
  struct Case {
    // A message needs a string role and text, each once. createdAt must be null or an integer
    // without fraction or exponent within int64 range: -9223372036854775808 decodes,
    // 9223372036854775808 and -0 do not. Its array form has exactly three elements. chunkIndex is
    // an unsigned 64-bit integer: 18446744073709551615 decodes, and one more, negatives, fractions
    // and booleans do not. totalChunks is required, repeated known members (title included) are
    // refused, and chunks have no array form.
    std::string body;
    // sync_recent_batch needs one conversations array whose elements are not checked here.
    // claim_injection needs a string token and a string target ("ChatGPT" and "" are refused), or
    // an object with exactly one key mapped to null or an empty object. Its array form is action,
    // token, target.
    std::string action;  // empty: refused
  } cases[] = {
      // The action and the two forms.
      {R"({"action":"ping"})", "ping"},
      {R"({"x":1,"action":"ping","conversation":5,"x":2,"conversation":{}})", "ping"},
      {R"(["ping"])", "ping"},
      {R"(["ping",1])", ""},
      {R"({"action":"PING"})", ""},
      {R"({"action":"pong"})", ""},
      {R"({"action":5})", ""},
      {R"({"action":"ping","action":"ping"})", ""},
      {R"({})", ""},
      {R"({"Action":"ping"})", ""},
      {R"([])", ""},
      {R"([5])", ""},
      {R"("ping")", ""},
      {"5", ""},
      {"null", ""},
      {"true", ""},
      // Strict JSON text.
      {" \n\t{\"action\":\"ping\"}\r\n ", "ping"},
      {R"({"action":"ping"} x)", ""},
      {std::string(R"({"action":"ping"})") + '\0' + "garbage", ""},
      {std::string(R"({"action":"ping"} )") + '\0', ""},
      {R"({"action":"ping"}{})", ""},
      {"\xEF\xBB\xBF{\"action\":\"ping\"}", ""},
      {R"({"action":"ping",})", ""},
      {R"({"action":"ping"} // c)", ""},
      {R"({'action':'ping'})", ""},
      {R"({"action":"ping","x":1e400})", ""},
      {R"({"action":"ping","x":100000000000000000000})", "ping"},
      {"{\"action\":\"ping\",\"x\":\"\xff\"}", ""},
      {R"({"action":"ping","x":"\ud800"})", ""},
      {R"({"action":"ping","x":"\ud83d\ude00"})", "ping"},
      {R"({"action":"p\u0069ng"})", "ping"},
      {R"({"action":"ping","x":)" + nested(126) + "}", "ping"},
      {R"({"action":"ping","x":)" + nested(127) + "}", ""},
      // upsert_conversation.
      {R"({"action":"upsert_conversation","conversation":)" + kConv + "}", "upsert_conversation"},
      {R"({"conversation":)" + kConv + R"(,"action":"upsert_conversation"})", "upsert_conversation"},
      {R"(["upsert_conversation",)" + kConv + "]", "upsert_conversation"},
      {R"(["upsert_conversation"])", ""},
      {R"({"action":"upsert_conversation"})", ""},
      {R"({"action":"upsert_conversation","conversation":)" + kConv + R"(,"conversation":)" + kConv + "}", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","title":"u","messages":[]}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":[],"id":1,"id":2}})", "upsert_conversation"},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t"}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":null,"messages":[]}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":{}}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":["hi"]}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":[],"updatedAt":"1"}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":[],"handoffId":5}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":5,"externalId":"e","title":"t","messages":[]}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"ChatGPT","externalId":"e","title":"t","messages":[]}})", "upsert_conversation"},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":[],"metadataOnly":null}})", ""},
      {R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":[],"metadataOnly":1}})", ""},
      {R"(["upsert_conversation",["chatgpt","e","t",[],null,null]])", "upsert_conversation"},
      {R"(["upsert_conversation",["chatgpt","e","t",[],null,null,true]])", "upsert_conversation"},
      {R"(["upsert_conversation",["chatgpt","e","t",[],null,null,null]])", ""},
      {R"(["upsert_conversation",["chatgpt","e","t",[],null]])", ""},
      {R"(["upsert_conversation",["chatgpt","e","t",[],null,null,false,1]])", ""},
      // Messages.
      {upsert_with_message(kMsg), "upsert_conversation"},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":null})"), "upsert_conversation"},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":-5})"), "upsert_conversation"},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":1.0})"), ""},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":1e3})"), ""},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":-0})"), ""},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":9223372036854775808})"), ""},
      {upsert_with_message(R"({"role":"user","text":"hi","createdAt":-9223372036854775808})"), "upsert_conversation"},
      {upsert_with_message(R"({"role":"user","text":"hi","id":"m1"})"), "upsert_conversation"},
      {upsert_with_message(R"({"role":"user","text":"hi","text":"ho"})"), ""},
      {upsert_with_message(R"({"role":"user"})"), ""},
      {upsert_with_message(R"({"role":1,"text":"hi"})"), ""},
      {upsert_with_message(R"(["user","hi",null])"), "upsert_conversation"},
      {upsert_with_message(R"(["user","hi"])"), ""},
      {upsert_with_message(R"(["user","hi",1,2])"), ""},
      // upsert_conversation_chunk.
      {chunk_with(R"("chunkIndex":0,"totalChunks":1)"), "upsert_conversation_chunk"},
      {chunk_with(R"("chunkIndex":18446744073709551615,"totalChunks":1)"), "upsert_conversation_chunk"},
      {chunk_with(R"("chunkIndex":18446744073709551616,"totalChunks":1)"), ""},
      {chunk_with(R"("chunkIndex":-1,"totalChunks":1)"), ""},
      {chunk_with(R"("chunkIndex":0.0,"totalChunks":1)"), ""},
      {chunk_with(R"("chunkIndex":true,"totalChunks":1)"), ""},
      {chunk_with(R"("chunkIndex":0)"), ""},
      {chunk_with(R"("chunkIndex":0,"totalChunks":1,"chunkIndex":0)"), ""},
      {chunk_with(R"("chunkIndex":0,"totalChunks":1,"title":"t")"), ""},
      {chunk_with(R"("chunkIndex":0,"totalChunks":1,"conversation":1,"conversation":2)"), "upsert_conversation_chunk"},
      {R"(["upsert_conversation_chunk","x",0,1,)" + kConv + "]", ""},
      // sync_recent_batch.
      {R"({"action":"sync_recent_batch","conversations":[1,"x",)" + kConv + "]}", "sync_recent_batch"},
      {R"({"action":"sync_recent_batch","conversations":[]})", "sync_recent_batch"},
      {R"(["sync_recent_batch",[]])", "sync_recent_batch"},
      {R"({"action":"sync_recent_batch","conversations":null})", ""},
      {R"({"action":"sync_recent_batch","conversations":{}})", ""},
      {R"({"action":"sync_recent_batch"})", ""},
      {R"({"action":"sync_recent_batch","conversations":[],"conversations":[]})", ""},
      // claim_injection.
      {claim_with(R"("claude")"), "claim_injection"},
      {claim_with(R"("codex")"), "claim_injection"},
      {claim_with(R"({"claude":null})"), "claim_injection"},
      {claim_with(R"({"claude":{}})"), "claim_injection"},
      {claim_with(R"("ChatGPT")"), ""},
      {claim_with(R"("")"), ""},
      {claim_with("5"), ""},
      {claim_with("null"), ""},
      {claim_with(R"({"claude":1})"), ""},
      {claim_with(R"({"claude":{"a":1}})"), ""},
      {claim_with(R"({})"), ""},
      {claim_with(R"({"claude":null,"gemini":null})"), ""},
      {claim_with(R"({"Claude":null})"), ""},
      {R"({"action":"claim_injection","token":5,"targetSourceId":"claude"})", ""},
      {R"({"action":"claim_injection","targetSourceId":"claude"})", ""},
      {R"(["claim_injection","tok","claude"])", "claim_injection"},
      {R"(["claim_injection","tok"])", ""},
  };
  for (const Case& c : cases) {
    // Deep nestings make some bodies long, so the trace shows at most 200 bytes.
    SCOPED_TRACE(c.body.substr(0, 200));
    auto r = decode_request(c.body);
    if (c.action.empty()) {
      EXPECT_FALSE(r.has_value()) << action_of(*r);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(action_of(*r), c.action);
    // What decodes re-encodes to a body that decodes to the same value.
    auto again = decode_request(encode_request(*r));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Equality covers every decoded field, so encoding keeps everything decoding produced.
    EXPECT_EQ(*again, *r);
  }
}

TEST(NmhRequest, DecodedValues) {
  // "action" last decodes the same as first.
  auto first = decode_request(R"({"action":"upsert_conversation","conversation":)" + kConv + "}");
  auto last = decode_request(R"({"conversation":)" + kConv + R"(,"action":"upsert_conversation"})");
  ASSERT_TRUE(first && last);
  EXPECT_EQ(*first, *last);

  // Array forms, mixed with object forms, and the optional members.
  auto arr = decode_request(
      R"(["upsert_conversation",["chatgpt"," e ","",[["user","hi",null],{"role":"x","text":"y","createdAt":-7}],null,null]])");
  // The array external id keeps its spaces, an empty title and any role string are accepted, and
  // the two message forms can be mixed. Null optional members leave metadata_only false and the
  // optional fields empty.
  ASSERT_TRUE(arr.has_value());
  const auto& conv = std::get<UpsertConversation>(*arr).conversation;
  EXPECT_EQ(conv.external_id, " e ");
  EXPECT_FALSE(conv.metadata_only);
  EXPECT_FALSE(conv.updated_at.has_value());
  EXPECT_FALSE(conv.handoff_id.has_value());
  ASSERT_EQ(conv.messages.size(), 2u);
  EXPECT_EQ(conv.messages[0], (IncomingMessagePayload{"user", "hi", std::nullopt}));
  EXPECT_EQ(conv.messages[1], (IncomingMessagePayload{"x", "y", -7}));

  auto chunk = decode_request(chunk_with(
      R"("chunkIndex":18446744073709551615,"totalChunks":3,"updatedAt":9,"handoffId":"hf_0123456789","metadataOnly":true)"));
  ASSERT_TRUE(chunk.has_value());
  // The chunk's optional members land in its conversation, and chunk_index reaches UINT64_MAX.
  const auto& ch = std::get<UpsertConversationChunk>(*chunk);
  EXPECT_EQ(ch.chunk_index, UINT64_MAX);
  EXPECT_EQ(ch.total_chunks, 3u);
  EXPECT_EQ(ch.conversation.updated_at, 9);
  EXPECT_EQ(ch.conversation.handoff_id, "hf_0123456789");
  EXPECT_TRUE(ch.conversation.metadata_only);

  auto claim = decode_request(claim_with(R"({"gemini":{}})"));
  ASSERT_TRUE(claim.has_value());
  // In the object target form, the single key names the target.
  EXPECT_EQ(std::get<ClaimInjection>(*claim).target_source_id, store::SourceId::kGemini);
}

TEST(NmhRequest, BatchElementsDecodeOneByOne) {
  // The request keeps batch elements undecoded, so bad elements do not refuse the batch;
  // decode_batch_element checks them one at a time.
  auto batch = decode_request(
      R"({"action":"sync_recent_batch","conversations":[1,"x",{"sourceId":"claude"},)"
      R"({"sourceId":"claude","externalId":"e","title":"a","title":"b","messages":[{"role":"user","text":"1","text":"2"}]}]})");
  ASSERT_TRUE(batch.has_value());
  auto& elements = std::get<SyncRecentBatch>(*batch).conversations;
  ASSERT_EQ(elements.size(), 4u);
  // A number, a string and an object lacking required members are each refused.
  EXPECT_FALSE(decode_batch_element(elements[0]).has_value());
  EXPECT_FALSE(decode_batch_element(elements[1]).has_value());
  EXPECT_FALSE(decode_batch_element(elements[2]).has_value());
  // Inside an element a repeated key keeps its last value.
  auto element = decode_batch_element(elements[3]);
  ASSERT_TRUE(element.has_value()) << element.error().message();
  EXPECT_EQ(element->title, "b");
  EXPECT_EQ(element->messages.at(0).text, "2");
}

TEST(NmhRequest, ChunkMessagesText) {
  std::vector<IncomingMessagePayload> two = {{"user", "hi", std::nullopt}, {"assistant", "ok", 5}};
  // Encoding writes role, text and createdAt in that order, with null when there is no time.
  EXPECT_EQ(encode_chunk_messages(two),
            R"([{"role":"user","text":"hi","createdAt":null},{"role":"assistant","text":"ok","createdAt":5}])");
  EXPECT_EQ(encode_chunk_messages({}), "[]");
  std::vector<IncomingMessagePayload> odd = {
      {"user", "q\"b\\\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80", -3}};
  const std::string text = encode_chunk_messages(odd);
  EXPECT_EQ(text,
            "[{\"role\":\"user\",\"text\":\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/"
            "\xC3\xA9\xF0\x9F\x98\x80\",\"createdAt\":-3}]");
  // Both lists come back unchanged after an encode and decode.
  for (const auto& messages : {two, odd}) {
    auto back = decode_chunk_messages(encode_chunk_messages(messages));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, messages);
  }

  // A message's extra members are not kept.
  auto with_id = decode_request(upsert_with_message(R"({"id":"m1","role":"user","text":"hi"})"));
  ASSERT_TRUE(with_id.has_value());
  EXPECT_EQ(encode_chunk_messages(std::get<UpsertConversation>(*with_id).conversation.messages),
            R"([{"role":"user","text":"hi","createdAt":null}])");

  // Refused: an object, a non-message element, a message without text, trailing text, empty text
  // and null.
  for (const char* bad : {"{}", "[1]", "[{\"role\":\"user\"}]", "[] x", "", "null"}) {
    EXPECT_FALSE(decode_chunk_messages(bad).has_value()) << bad;
  }
  // Surrounding whitespace and array-form messages are accepted.
  EXPECT_TRUE(decode_chunk_messages(R"( [["user","a",null]] )").has_value());
}

}  // namespace
}  // namespace quorvel::nmh
