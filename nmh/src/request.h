// The browser extension's requests and their strict decoding.
//
// A frame body is one JSON text naming one of five actions, in object form
// ({"action": "ping", ...}) or array form (["ping", ...]). Decoding checks
// form and types only: unknown keys are ignored, a repeated known key is
// refused, integers must be integer literals within range, containers nest
// at most 127 levels, and nothing but white space may surround the value.
// Records in object and array form may be mixed at any level.
//
// Batch elements stay undecoded JSON until the batch handling decodes each
// on its own; inside them a repeated key keeps its last value.
//
// The messages of one chunk travel as `messages_json`, a compact array of
// {"role","text","createdAt"} objects in that member order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store/model.h"

namespace quorvel::nmh {

struct IncomingMessagePayload {
  std::string role;
  std::string text;
  std::optional<int64_t> created_at;

  friend bool operator==(const IncomingMessagePayload&, const IncomingMessagePayload&) = default;
};

struct IncomingConversationPayload {
  std::string source_id;  // a slug is checked by the request handling
  std::string external_id;
  std::string title;
  std::vector<IncomingMessagePayload> messages;
  std::optional<int64_t> updated_at;
  std::optional<std::string> handoff_id;
  bool metadata_only = false;

  friend bool operator==(const IncomingConversationPayload&,
                         const IncomingConversationPayload&) = default;
};

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct UpsertConversation {
  IncomingConversationPayload conversation;
  friend bool operator==(const UpsertConversation&, const UpsertConversation&) = default;
};

struct UpsertConversationChunk {
  std::string transfer_id;
  uint64_t chunk_index = 0;
  uint64_t total_chunks = 0;
  IncomingConversationPayload conversation;
  friend bool operator==(const UpsertConversationChunk&,
                         const UpsertConversationChunk&) = default;
};

struct SyncRecentBatch {
  std::vector<nlohmann::ordered_json> conversations;  // undecoded elements
  friend bool operator==(const SyncRecentBatch&, const SyncRecentBatch&) = default;
};

struct ClaimInjection {
  std::string token;
  store::SourceId target_source_id = store::SourceId::kChatgpt;
  friend bool operator==(const ClaimInjection&, const ClaimInjection&) = default;
};

using NmhRequest =
    std::variant<Ping, UpsertConversation, UpsertConversationChunk, SyncRecentBatch, ClaimInjection>;

// Nesting levels allowed in a body, the outermost value being level one.
inline constexpr size_t kMaxNesting = 127;

// One frame body. The error describes the refusal for diagnostics only.
Result<NmhRequest> decode_request(std::string_view body);

// One element of a batch's "conversations"; its strings are moved out of it.
Result<IncomingConversationPayload> decode_batch_element(nlohmann::ordered_json& element);

// The `messages_json` text of one chunk, and back.
std::string encode_chunk_messages(const std::vector<IncomingMessagePayload>& messages);
Result<std::vector<IncomingMessagePayload>> decode_chunk_messages(std::string_view text);

// The object form of a request, which `decode_request` reads back as the
// same value (batch elements are written as they are held).
std::string encode_request(const NmhRequest& request);

}  // namespace quorvel::nmh
