/*
 * Decodes a request body into an NmhRequest and encodes requests and staged chunk messages back to
 * JSON. A body is either an object carrying an "action" member or an array whose first element is
 * the action; conversations and messages likewise come as objects or as positional arrays. Parsing
 * keeps every repeated key, so pick can refuse a repeat in a request or let the last one win in a
 * batch element. Field helpers move strings out of the parsed tree, so each member is read once.
 * Batch elements are kept as raw JSON and decoded one at a time through decode_batch_element.
 */
#include "request.h"

#include <array>

#include <fmt/format.h>

#include "base/json.h"

namespace quorvel::nmh {
namespace {

using nlohmann::ordered_json;

// What a repeated known key in one object does: refused in a request, the
// last one counting inside a batch element.
enum class Repeats { kRefuse, kLastWins };

// Keys and Members run in parallel: after pick, slot i points at the member named keys[i], or is
// null.
template <size_t N>
using Keys = std::array<std::string_view, N>;
template <size_t N>
using Members = std::array<ordered_json*, N>;

// The order is load-bearing: message_from reads slot 0 as role, 1 as text and 2 as createdAt,
// which are also the positions in the three-element array form.
constexpr Keys<3> kMessageKeys = {"role", "text", "createdAt"};
// conversation_from_members reads these slots by position, and the array form maps element i to
// slot i, so reordering this list changes the array layout.
constexpr Keys<7> kConversationKeys = {"sourceId",  "externalId", "title",       "messages",
                                       "updatedAt", "handoffId",  "metadataOnly"};

// action_name returns these constants rather than views of the parsed text, so an action name
// stays valid after the tree is gone.
constexpr std::string_view kPing = "ping";
constexpr std::string_view kUpsertConversation = "upsert_conversation";
constexpr std::string_view kUpsertConversationChunk = "upsert_conversation_chunk";
constexpr std::string_view kSyncRecentBatch = "sync_recent_batch";
constexpr std::string_view kClaimInjection = "claim_injection";

// The members of `object` named by `keys`, null where absent.
template <size_t N>
Result<Members<N>> pick(ordered_json& object, const Keys<N>& keys, Repeats repeats) {
  // Every slot starts null. Keys that are not listed are ignored, so unknown members never cause a
  // refusal.
  Members<N> found{};
  for (auto& [key, value] : object.get_ref<ordered_json::object_t&>()) {
    for (size_t i = 0; i < N; ++i) {
      if (key != keys[i]) continue;
      // This check works only because parsing keeps repeated keys. With kLastWins the pointer is
      // simply overwritten, so for {"title":"a","title":"b"} the slot ends on "b".
      if (found[i] && repeats == Repeats::kRefuse) return fail(base::json::duplicate_field(key));
      found[i] = &value;
    }
  }
  return found;
}

Result<ordered_json*> required(ordered_json* member, std::string_view key) {
  if (!member) return fail(base::json::missing_field(key));
  return member;
}

// Strings are moved out of the parsed request, which is read once: a
// message text is never copied on its way to the store.
Result<std::string> string_member(ordered_json* member, std::string_view key) {
  auto v = required(member, key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(base::json::invalid_type(**v, "a string"));
  // This leaves the tree's string moved-from, so the same member must not be read a second time.
  return std::move((*v)->get_ref<std::string&>());
}

Result<uint64_t> u64_member(ordered_json* member, std::string_view key) {
  auto v = required(member, key);
  if (!v) return fail(v.error());
  return base::json::as_u64(**v);
}

// Absent and null both mean none.
Result<std::optional<int64_t>> optional_i64(ordered_json* member) {
  // Both absent and null give an empty optional; any other value must convert to a signed 64-bit
  // integer.
  if (!member || member->is_null()) return std::optional<int64_t>();
  auto v = base::json::as_i64(*member);
  if (!v) return fail(v.error());
  return std::optional<int64_t>(*v);
}

Result<std::optional<std::string>> optional_string(ordered_json* member) {
  if (!member || member->is_null()) return std::optional<std::string>();
  // The empty key is never shown: it appears only in the "missing" error, and the member is known
  // to be present here.
  auto v = string_member(member, "");
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

// Absent means false; null is refused.
Result<bool> metadata_flag(ordered_json* member) {
  // Only absence defaults to false; a present value, null included, must be a boolean.
  if (!member) return false;
  return base::json::as_bool(*member);
}

Result<IncomingMessagePayload> message_from(ordered_json& value, Repeats repeats) {
  Members<3> m{};
  if (value.is_array()) {
    // The array form must hold exactly three elements, so createdAt takes a slot even when it is
    // null.
    if (value.size() != 3) return fail(base::json::invalid_length(value.size(), "3 elements"));
    m = {&value[0], &value[1], &value[2]};
  } else if (value.is_object()) {
    auto picked = pick(value, kMessageKeys, repeats);
    if (!picked) return fail(picked.error());
    m = *picked;
  } else {
    return fail(base::json::invalid_type(value, "struct IncomingMessagePayload"));
  }
  IncomingMessagePayload message;
  auto role = string_member(m[0], kMessageKeys[0]);
  if (!role) return fail(role.error());
  auto text = string_member(m[1], kMessageKeys[1]);
  if (!text) return fail(text.error());
  auto created_at = optional_i64(m[2]);
  if (!created_at) return fail(created_at.error());
  // Role, then text, then createdAt: the first field that fails ends the message with its error.
  return IncomingMessagePayload{std::move(*role), std::move(*text), *created_at};
}

Result<std::vector<IncomingMessagePayload>> messages_from(ordered_json& value,
                                                          Repeats repeats) {
  // A single bad message rejects the whole list; nothing is partly kept.
  if (!value.is_array()) return fail(base::json::invalid_type(value, "a sequence"));
  std::vector<IncomingMessagePayload> messages;
  messages.reserve(value.size());
  for (ordered_json& element : value) {
    auto message = message_from(element, repeats);
    if (!message) return fail(message.error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

// Fields are checked in key order and the first failure is returned. The payload is filled only
// after every field has been read.
Result<IncomingConversationPayload> conversation_from_members(const Members<7>& m,
                                                              Repeats repeats) {
  IncomingConversationPayload c;
  auto source_id = string_member(m[0], kConversationKeys[0]);
  if (!source_id) return fail(source_id.error());
  auto external_id = string_member(m[1], kConversationKeys[1]);
  if (!external_id) return fail(external_id.error());
  auto title = string_member(m[2], kConversationKeys[2]);
  if (!title) return fail(title.error());
  // Messages are required and have no default, unlike updatedAt, handoffId and metadataOnly.
  auto messages_member = required(m[3], kConversationKeys[3]);
  if (!messages_member) return fail(messages_member.error());
  auto messages = messages_from(**messages_member, repeats);
  if (!messages) return fail(messages.error());
  auto updated_at = optional_i64(m[4]);
  if (!updated_at) return fail(updated_at.error());
  auto handoff_id = optional_string(m[5]);
  if (!handoff_id) return fail(handoff_id.error());
  auto metadata_only = metadata_flag(m[6]);
  if (!metadata_only) return fail(metadata_only.error());
  c.source_id = std::move(*source_id);
  c.external_id = std::move(*external_id);
  c.title = std::move(*title);
  c.messages = std::move(*messages);
  c.updated_at = *updated_at;
  c.handoff_id = std::move(*handoff_id);
  c.metadata_only = *metadata_only;
  return c;
}

Result<IncomingConversationPayload> conversation_from(ordered_json& value, Repeats repeats) {
  if (value.is_object()) {
    auto m = pick(value, kConversationKeys, repeats);
    if (!m) return fail(m.error());
    return conversation_from_members(*m, repeats);
  }
  if (!value.is_array()) return fail(base::json::invalid_type(value, "struct IncomingConversationPayload"));
  // Six or seven fields; the fifth and sixth must be present (maybe null),
  // a missing seventh means false.
  if (value.size() != 6 && value.size() != 7) {
    return fail(base::json::invalid_length(value.size(), "6 or 7 elements"));
  }
  // Slots past the array's length stay null. With six elements, slot 6 is null and metadata_flag
  // gives false.
  Members<7> m{};
  for (size_t i = 0; i < value.size(); ++i) m[i] = &value[i];
  return conversation_from_members(m, repeats);
}

// A slug, or an object whose one member is a slug holding null or {}.
Result<store::SourceId> source_id_from(ordered_json& value) {
  // The slug is checked by SourceId::from_str. Both {"x": null} and {"x": {}} come down to
  // from_str("x").
  if (value.is_string()) return store::SourceId::from_str(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    auto& [key, inner] = *value.get_ref<ordered_json::object_t&>().begin();
    if (inner.is_null() || (inner.is_object() && inner.empty()))
      return store::SourceId::from_str(key);
    return fail(base::json::invalid_type(inner, "unit"));
  }
  return fail(base::json::invalid_type(value, "enum SourceId"));
}

Result<std::vector<ordered_json>> batch_from(ordered_json* member) {
  auto v = required(member, "conversations");
  if (!v) return fail(v.error());
  if (!(*v)->is_array()) return fail(base::json::invalid_type(**v, "a sequence"));
  // Each element is kept as undecoded JSON here, to be turned into a conversation later by
  // decode_batch_element.
  return (*v)->get<std::vector<ordered_json>>();
}

Result<std::string_view> action_name(ordered_json& value) {
  if (!value.is_string()) return fail(base::json::invalid_type(value, "a string"));
  const std::string& name = value.get_ref<const std::string&>();
  for (std::string_view known :
       {kPing, kUpsertConversation, kUpsertConversationChunk, kSyncRecentBatch, kClaimInjection}) {
    if (name == known) return known;
  }
  return fail(fmt::format("unknown variant `{}`", name));
}

Result<NmhRequest> request_from_object(ordered_json& object) {
  ordered_json* action_member = nullptr;
  // This scans every member, not pick, so that a repeated "action" is refused before its value is
  // looked at.
  for (auto& [key, value] : object.get_ref<ordered_json::object_t&>()) {
    if (key != "action") continue;
    if (action_member) return fail(base::json::duplicate_field("action"));
    action_member = &value;
  }
  if (!action_member) return fail(base::json::missing_field("action"));
  auto action = action_name(*action_member);
  if (!action) return fail(action.error());

  // Any other members of a ping object are ignored.
  if (*action == kPing) return Ping{};
  if (*action == kUpsertConversation) {
    auto m = pick<1>(object, {"conversation"}, Repeats::kRefuse);
    if (!m) return fail(m.error());
    auto member = required((*m)[0], "conversation");
    if (!member) return fail(member.error());
    auto c = conversation_from(**member, Repeats::kRefuse);
    if (!c) return fail(c.error());
    return UpsertConversation{std::move(*c)};
  }
  if (*action == kUpsertConversationChunk) {
    // A chunk request is flat: the transfer fields sit beside the seven conversation keys in the
    // same object, and each lookup ignores the other's keys.
    auto m = pick<3>(object, {"transferId", "chunkIndex", "totalChunks"}, Repeats::kRefuse);
    if (!m) return fail(m.error());
    auto transfer_id = string_member((*m)[0], "transferId");
    if (!transfer_id) return fail(transfer_id.error());
    // chunkIndex and totalChunks are only decoded here; nothing relates them to each other at this
    // stage.
    auto index = u64_member((*m)[1], "chunkIndex");
    if (!index) return fail(index.error());
    auto total = u64_member((*m)[2], "totalChunks");
    if (!total) return fail(total.error());
    auto c = conversation_from(object, Repeats::kRefuse);
    if (!c) return fail(c.error());
    return UpsertConversationChunk{std::move(*transfer_id), *index, *total, std::move(*c)};
  }
  if (*action == kSyncRecentBatch) {
    auto m = pick<1>(object, {"conversations"}, Repeats::kRefuse);
    if (!m) return fail(m.error());
    auto elements = batch_from((*m)[0]);
    if (!elements) return fail(elements.error());
    return SyncRecentBatch{std::move(*elements)};
  }
  // Only claim_injection is left here, because action_name admits just the five names compared
  // above.
  auto m = pick<2>(object, {"token", "targetSourceId"}, Repeats::kRefuse);
  if (!m) return fail(m.error());
  auto token = string_member((*m)[0], "token");
  if (!token) return fail(token.error());
  auto target_member = required((*m)[1], "targetSourceId");
  if (!target_member) return fail(target_member.error());
  auto target = source_id_from(**target_member);
  if (!target) return fail(target.error());
  return ClaimInjection{std::move(*token), *target};
}

Result<NmhRequest> request_from_array(ordered_json& array) {
  if (array.empty()) return fail(base::json::invalid_length(0, "an action"));
  auto action = action_name(array[0]);
  if (!action) return fail(action.error());
  // This counts the elements after the action: ["ping"] has 0 fields and ["claim_injection", "t",
  // "s"] has 2.
  const size_t fields = array.size() - 1;
  auto expect = [&](size_t n) -> Status {
    if (fields != n) return fail(base::json::invalid_length(fields, fmt::format("{} fields", n)));
    return {};
  };
  if (*action == kPing) {
    if (auto s = expect(0); !s) return fail(s.error());
    return Ping{};
  }
  if (*action == kUpsertConversation) {
    if (auto s = expect(1); !s) return fail(s.error());
    auto c = conversation_from(array[1], Repeats::kRefuse);
    if (!c) return fail(c.error());
    return UpsertConversation{std::move(*c)};
  }
  // The chunk request has no array form, so it is refused even when its field count would fit.
  if (*action == kUpsertConversationChunk) return fail("upsert_conversation_chunk has no array form");
  if (*action == kSyncRecentBatch) {
    if (auto s = expect(1); !s) return fail(s.error());
    auto elements = batch_from(&array[1]);
    if (!elements) return fail(elements.error());
    return SyncRecentBatch{std::move(*elements)};
  }
  if (auto s = expect(2); !s) return fail(s.error());
  // The array form's token takes the position right after the action, followed by the target.
  auto token = base::json::as_string(array[1]);
  if (!token) return fail(token.error());
  auto target = source_id_from(array[2]);
  if (!target) return fail(target.error());
  return ClaimInjection{std::move(*token), *target};
}

Result<ordered_json> parse_body(std::string_view text) {
  base::json::StrictOptions options;
  // Repeated keys are kept so that pick can tell a repeat from a single member. Nesting deeper
  // than kMaxNesting fails the parse.
  options.duplicates = base::json::DuplicateKeys::kKeepAll;
  options.max_depth = kMaxNesting;
  return base::json::parse_strict(text, options);
}

ordered_json optional_json(const std::optional<int64_t>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// This writes each message as an object in kMessageKeys order, with a missing createdAt written as
// null. decode_chunk_messages reads that back with repeats refused.
ordered_json messages_json(const std::vector<IncomingMessagePayload>& messages) {
  ordered_json array = ordered_json::array();
  for (const IncomingMessagePayload& m : messages) {
    ordered_json object = ordered_json::object();
    object["role"] = m.role;
    object["text"] = m.text;
    object["createdAt"] = optional_json(m.created_at);
    array.push_back(std::move(object));
  }
  return array;
}

// This writes all seven keys, nulls included, so the object reads back with the same values.
void put_conversation(ordered_json& object, const IncomingConversationPayload& c) {
  object["sourceId"] = c.source_id;
  object["externalId"] = c.external_id;
  object["title"] = c.title;
  object["messages"] = messages_json(c.messages);
  object["updatedAt"] = optional_json(c.updated_at);
  object["handoffId"] = c.handoff_id ? ordered_json(*c.handoff_id) : ordered_json(nullptr);
  object["metadataOnly"] = c.metadata_only;
}

}  // namespace

Result<NmhRequest> decode_request(std::string_view body) {
  auto tree = parse_body(body);
  if (!tree) return fail(tree.error());
  if (tree->is_object()) return request_from_object(*tree);
  if (tree->is_array()) return request_from_array(*tree);
  return fail(base::json::invalid_type(*tree, "an object or an array"));
}

// Inside a batch element a repeated key is not refused; the last occurrence counts.
Result<IncomingConversationPayload> decode_batch_element(ordered_json& element) {
  return conversation_from(element, Repeats::kLastWins);
}

std::string encode_chunk_messages(const std::vector<IncomingMessagePayload>& messages) {
  return base::json::dump_ordered(messages_json(messages));
}

// Staged chunk text goes through the same strict parse and nesting limit as a request body.
Result<std::vector<IncomingMessagePayload>> decode_chunk_messages(std::string_view text) {
  auto tree = parse_body(text);
  if (!tree) return fail(tree.error());
  return messages_from(*tree, Repeats::kRefuse);
}

// Only the object form is produced. A chunk request's conversation fields are written at the top
// level, just as request_from_object reads them.
std::string encode_request(const NmhRequest& request) {
  ordered_json object = ordered_json::object();
  struct Writer {
    ordered_json& o;
    void operator()(const Ping&) { o["action"] = std::string(kPing); }
    void operator()(const UpsertConversation& r) {
      o["action"] = std::string(kUpsertConversation);
      ordered_json c = ordered_json::object();
      put_conversation(c, r.conversation);
      o["conversation"] = std::move(c);
    }
    void operator()(const UpsertConversationChunk& r) {
      o["action"] = std::string(kUpsertConversationChunk);
      o["transferId"] = r.transfer_id;
      o["chunkIndex"] = r.chunk_index;
      o["totalChunks"] = r.total_chunks;
      put_conversation(o, r.conversation);
    }
    void operator()(const SyncRecentBatch& r) {
      o["action"] = std::string(kSyncRecentBatch);
      // Batch elements are written back as the JSON values they were parsed into, without being
      // decoded.
      o["conversations"] = r.conversations;
    }
    void operator()(const ClaimInjection& r) {
      o["action"] = std::string(kClaimInjection);
      o["token"] = r.token;
      o["targetSourceId"] = r.target_source_id.as_str();
    }
  };
  std::visit(Writer{object}, request);
  // The ordered dump keeps insertion order, so "action" always comes first.
  return base::json::dump_ordered(object);
}

}  // namespace quorvel::nmh
