// Request decoding never crashes, and what it accepts survives a round
// trip: the re-encoded request decodes to an equal value. Batch elements and
// chunk messages go through their own decoders the same way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fragment_input.h"
#include "request.h"

namespace {

using namespace quorvel::nmh;

constexpr std::string_view kFragments[] = {
    R"({"action":"ping"})",
    R"({"action":"upsert_conversation","conversation":)",
    R"({"action":"upsert_conversation_chunk","transferId":"t","chunkIndex":0,"totalChunks":2,)",
    R"({"action":"sync_recent_batch","conversations":[)",
    R"({"action":"claim_injection","token":"inj_x","targetSourceId":)",
    R"({"sourceId":"chatgpt","externalId":"e","title":"t","messages":[)",
    R"(["chatgpt","e","t",[],null,null])",
    R"({"role":"user","text":"hi","createdAt":5})",
    R"(["assistant","ok",null])",
    R"("updatedAt":)", R"("handoffId":)", R"("metadataOnly":)", R"("createdAt":)",
    R"("action":)", R"({"claude":null})", "18446744073709551616", "-0", "1.0", "1e400",
    R"("\ud800")", "null", "true", "]", "}", ",", "\"", ":",
};

void check_messages(const std::vector<IncomingMessagePayload>& messages) {
  auto back = decode_chunk_messages(encode_chunk_messages(messages));
  quorvel::fuzz::check(back.has_value() && *back == messages);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = quorvel::fuzz::fragment_input(data, size, kFragments);
  auto request = decode_request(body);
  if (!request) return 0;
  auto again = decode_request(encode_request(*request));
  quorvel::fuzz::check(again.has_value() && *again == *request);

  if (auto* batch = std::get_if<SyncRecentBatch>(&*request)) {
    for (auto& element : batch->conversations) {
      auto payload = decode_batch_element(element);
      if (payload) check_messages(payload->messages);
    }
  } else if (const auto* upsert = std::get_if<UpsertConversation>(&*request)) {
    check_messages(upsert->conversation.messages);
  } else if (const auto* chunk = std::get_if<UpsertConversationChunk>(&*request)) {
    check_messages(chunk->conversation.messages);
  }
  return 0;
}
