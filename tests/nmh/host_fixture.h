// Helpers shared by the browser bridge host tests: a store on a fixed clock,
// request builders and a runner that answers one body as the host would.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "handler.h"
#include "store/ids.h"
#include "store_test_util.h"

namespace quorvel::nmh::testing {

using Json = nlohmann::ordered_json;

inline Json message(std::string role, std::string text, std::optional<int64_t> created_at = {}) {
  Json m = {{"role", std::move(role)}, {"text", std::move(text)}};
  if (created_at) m["createdAt"] = *created_at;
  return m;
}

inline Json web_capture(std::string source, std::string external_id,
                    Json messages = Json::array({message("user", "hello")})) {
  return Json{{"sourceId", std::move(source)},
              {"externalId", std::move(external_id)},
              {"title", "A title"},
              {"messages", std::move(messages)}};
}

inline std::string upsert(const Json& conversation) {
  return Json{{"action", "upsert_conversation"}, {"conversation", conversation}}.dump();
}

inline std::string batch(const Json& elements) {
  return Json{{"action", "sync_recent_batch"}, {"conversations", elements}}.dump();
}

inline std::string claim(std::string token, std::string target) {
  return Json{{"action", "claim_injection"}, {"token", std::move(token)},
              {"targetSourceId", std::move(target)}}
      .dump();
}

// A chunk request: the conversation's members beside the transfer's.
inline std::string chunk(std::string transfer_id, uint64_t index, uint64_t total,
                         const Json& conversation) {
  Json body = {{"action", "upsert_conversation_chunk"},
               {"transferId", std::move(transfer_id)},
               {"chunkIndex", index},
               {"totalChunks", total}};
  for (const auto& [key, value] : conversation.items()) body[key] = value;
  return body.dump();
}

// The reply for a capture stored without a thread.
inline std::string stored(store::SourceId source, const std::string& external_id) {
  return R"({"conversationId":")" + store::stable_conversation_id(source, external_id) +
         R"(","ok":true,"stored":true,"threadId":null})";
}

class HostTest : public quorvel::testing::StoreTest {
 protected:
  // The reply to `body`, answered as a frame of `body_bytes` (default: its
  // own length) bytes.
  std::string send(const std::string& body, uint64_t body_bytes = 0) {
    auto request = decode_request(body);
    EXPECT_TRUE(request.has_value()) << body.substr(0, 200);
    if (!request) return "";
    return base::json::dump_compact(
        handle_request(db(), std::move(*request), body_bytes ? body_bytes : body.size()));
  }

  void enable(store::SourceId source, bool on = true) {
    auto s = db().set_source_enabled(source, on);
    ASSERT_TRUE(s.has_value()) << s.error().full();
  }

  std::string count(const std::string& table) {
    return dump("SELECT count(*) FROM " + table);
  }
};

}  // namespace quorvel::nmh::testing
