/*
 * Turns each decoded native-messaging request into a reply object against the store.
 * handle_request records an extension heartbeat first, then sends the request variant to one
 * handler. Whole conversations go through convert_cloud_payload and an upsert that skips disabled
 * sources. Chunks are staged until the store calls back into assemble_chunks. Batches store each
 * element in turn, and claims fetch a pending injection. Store errors become storage_error replies
 * carrying the store's message, and invalid input becomes ok false with a code.
 */
#include "handler.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "frames.h"
#include "redact/redact.h"

namespace quorvel::nmh {
namespace {

// Merges the lambdas into one visitor so std::visit can pick the overload matching the request's
// type.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// threadId is JSON null when the stored capture has no thread.
Reply stored_reply(const store::StoredCapture& stored) {
  return Reply{{"ok", true},
               {"stored", true},
               {"conversationId", stored.conversation_id},
               {"threadId", stored.thread_id ? Reply(*stored.thread_id) : Reply(nullptr)}};
}

Reply not_stored_reply(std::string_view reason) {
  return Reply{{"ok", true}, {"stored", false}, {"reason", reason}};
}

// Adds the three counts onto an existing reply, whether that reply succeeded or failed.
Reply batch_counts(Reply reply, uint64_t failed, uint64_t stored, uint64_t skipped) {
  reply["failedCount"] = failed;
  reply["storedCount"] = stored;
  reply["skippedCount"] = skipped;
  return reply;
}

// The web chat service a capture names, and its trimmed external id.
struct Identity {
  store::SourceId source;
  std::string_view external_id;
};

// The source must parse and be a cloud source. The external id is trimmed, then must be 1 to
// kMaxExternalIdBytes bytes. The returned view points into `p`, so `p` must outlive the Identity.
std::expected<Identity, std::string_view> check_identity(const IncomingConversationPayload& p) {
  auto source = store::SourceId::from_str(p.source_id);
  if (!source) return std::unexpected("unknown_source");
  if (!source->is_cloud()) return std::unexpected("non_cloud_source_rejected");
  std::string_view external_id = base::utf8::trim(p.external_id);
  if (external_id.empty() || external_id.size() > kMaxExternalIdBytes) {
    return std::unexpected("invalid_external_id");
  }
  return Identity{*source, external_id};
}

bool is_kept_role(std::string_view role) { return role == "user" || role == "assistant"; }

Reply ping(store::QuorvelDb& db) {
  auto settings = db.get_settings();
  if (!settings) return storage_failure(settings.error());
  auto enabled = db.enabled_cloud_source_ids();
  if (!enabled) return storage_failure(enabled.error());
  Reply slugs = Reply::array();
  for (store::SourceId source : *enabled) slugs.push_back(source.as_str());
  return Reply{{"ok", true},
               {"appVersion", kAppVersion},
               {"locale", store::as_str(settings->locale)},
               {"enabledCloudSources", std::move(slugs)}};
}

// Copies this chunk's metadata and encoded messages into a CloudChunk. The store either buffers it
// or, once it has the texts, completes the conversation through the callback.
Reply stage_chunk(store::QuorvelDb& db, UpsertConversationChunk request, uint64_t body_bytes) {
  auto identity = check_identity(request.conversation);
  if (!identity) return error_reply(identity.error());
  IncomingConversationPayload& payload = request.conversation;
  store::CloudChunk chunk;
  chunk.transfer_id = std::move(request.transfer_id);
  chunk.chunk_index = request.chunk_index;
  chunk.total_chunks = request.total_chunks;
  chunk.source_id = identity->source;
  chunk.external_id = std::string(identity->external_id);
  chunk.title = payload.title;
  chunk.updated_at = payload.updated_at;
  chunk.handoff_id = payload.handoff_id;
  chunk.metadata_only = payload.metadata_only;
  chunk.messages_json = encode_chunk_messages(payload.messages);
  chunk.frame_bytes = body_bytes;
  // From here on the messages travel only as text.
  payload.messages.clear();

  // The callback moves `payload`, which now has its messages cleared, and joins it with the chunk
  // texts the store passes back, so the assembled conversation is built from those texts alone.
  auto staged = db.stage_cloud_chunk(chunk, [&](std::vector<std::string> texts) {
    return assemble_chunks(std::move(payload), std::move(texts), db.clock());
  });
  if (!staged) return storage_failure(staged.error());
  switch (staged->kind) {
    case store::CloudChunkResult::Kind::kBuffered: return not_stored_reply("chunk_buffered");
    case store::CloudChunkResult::Kind::kSourceDisabled: return not_stored_reply("source_disabled");
    // The store supplies the error code for a rejected chunk.
    case store::CloudChunkResult::Kind::kRejected: return error_reply(staged->code);
    case store::CloudChunkResult::Kind::kStored: return stored_reply(staged->stored);
  }
  // Reached only for a kind outside the four listed above.
  return error_reply("invalid_chunk");
}

// Only the first kMaxBatchElements elements are tried. Skipped covers the rest: undecodable
// elements, non-storage errors, sources not stored, and anything past the cap. For example, 3
// elements where one fails to decode, one is stored and one hits a storage error give stored 1,
// failed 1, skipped 1.
Reply sync_batch(store::QuorvelDb& db, SyncRecentBatch& batch) {
  const uint64_t n = batch.conversations.size();
  uint64_t stored = 0, failed = 0;
  std::string last_failure;
  const size_t taken = std::min<size_t>(batch.conversations.size(), kMaxBatchElements);
  for (size_t i = 0; i < taken; ++i) {
    auto payload = decode_batch_element(batch.conversations[i]);
    if (!payload) continue;
    Reply reply = store_cloud(db, std::move(*payload));
    // Only storage_error counts as a failure. Input errors such as empty_messages count as
    // skipped.
    if (reply.value("error", "") == "storage_error") {
      ++failed;
      // Only the message of the last storage failure is kept.
      last_failure = reply.value("message", "");
    } else if (reply.value("stored", false)) {
      ++stored;
    }
  }
  // ok stays true when nothing failed in the store, even if every element was skipped.
  Reply reply{{"ok", failed == 0}};
  if (failed > 0) {
    reply["error"] = "storage_error";
    reply["message"] = last_failure;
  }
  return batch_counts(std::move(reply), failed, stored, n - stored - failed);
}

// The target must be a cloud source. The token is trimmed and must be 1 to kMaxTokenBytes bytes.
// Passing kMaxFrameBytes lets the store report a payload too large for one reply frame.
Reply claim(store::QuorvelDb& db, const ClaimInjection& request) {
  if (!request.target_source_id.is_cloud()) return error_reply("invalid_target_source");
  std::string_view token = base::utf8::trim(request.token);
  if (token.empty() || token.size() > kMaxTokenBytes) return error_reply("invalid_token");
  auto claimed = db.claim_pending_injection(token, request.target_source_id, kMaxFrameBytes);
  if (!claimed) return storage_failure(claimed.error());
  switch (claimed->kind) {
    case store::InjectionClaim::Kind::kNothing: return Reply{{"ok", true}, {"found", false}};
    case store::InjectionClaim::Kind::kReplyTooLarge: return error_reply("response_too_large");
    case store::InjectionClaim::Kind::kClaimed: break;
  }
  const store::ClaimedInjection& found = claimed->injection;
  return Reply{{"ok", true},
               {"found", true},
               {"handoffId", found.handoff_id},
               {"targetSourceId", found.target_source_id.as_str()},
               {"payloadText", found.payload_text}};
}

}  // namespace

Reply error_reply(std::string_view code) { return Reply{{"ok", false}, {"error", code}}; }

Reply storage_failure(const Error& error) {
  return Reply{{"ok", false}, {"error", "storage_error"}, {"message", error.message()}};
}

// Used when the heartbeat fails before a request runs. A batch reply still carries counts, marking
// up to kMaxBatchElements as failed and the remainder as skipped.
Reply refused_by_store(const NmhRequest& request, const Error& error) {
  Reply reply = storage_failure(error);
  if (const auto* batch = std::get_if<SyncRecentBatch>(&request)) {
    const uint64_t n = batch->conversations.size();
    const uint64_t failed = std::min<uint64_t>(n, kMaxBatchElements);
    reply = batch_counts(std::move(reply), failed, 0, n - failed);
  }
  return reply;
}

// Keeps only user and assistant messages whose cleaned text is non-empty, then derives the
// conversation's time bounds. A conversation left with no messages is accepted only when
// metadata_only is set.
Conversion convert_cloud_payload(IncomingConversationPayload payload, base::Clock& clock) {
  auto identity = check_identity(payload);
  if (!identity) return std::unexpected(identity.error());
  const int64_t now = clock.now_ms();

  store::IngestConversation c;
  c.source_id = identity->source;
  c.external_id = std::string(identity->external_id);
  c.title = std::move(payload.title);
  std::optional<int64_t> first, last;
  for (IncomingMessagePayload& m : payload.messages) {
    if (!is_kept_role(m.role)) continue;
    std::string text = redact::clean_text(m.text);
    if (text.empty()) continue;
    if (m.created_at) {
      // First and last are the minimum and maximum created_at among kept messages that have one.
      first = first ? std::min(*first, *m.created_at) : *m.created_at;
      last = last ? std::max(*last, *m.created_at) : *m.created_at;
    }
    c.messages.push_back(store::IngestMessage{std::move(m.role), std::move(text), m.created_at});
  }
  if (c.messages.empty() && !payload.metadata_only) return std::unexpected("empty_messages");
  c.source_mtime_ms = last;
  // The fallback order is message times, then the payload's updated_at, then now. With no message
  // times and updated_at 1000, both bounds become 1000.
  c.first_message_at = first.value_or(payload.updated_at.value_or(now));
  c.last_message_at = last.value_or(payload.updated_at.value_or(now));
  return c;
}

// Appends the decoded messages of each text in order after any already in the payload. One
// undecodable text fails the whole assembly with invalid_messages.
Conversion assemble_chunks(IncomingConversationPayload payload, std::vector<std::string> texts,
                           base::Clock& clock) {
  for (const std::string& text : texts) {
    auto messages = decode_chunk_messages(text);
    if (!messages) return std::unexpected("invalid_messages");
    std::move(messages->begin(), messages->end(), std::back_inserter(payload.messages));
  }
  return convert_cloud_payload(std::move(payload), clock);
}

Reply store_cloud(store::QuorvelDb& db, IncomingConversationPayload payload) {
  // Both fields are copied out before `payload` is moved into the conversion.
  std::optional<std::string> handoff_id = payload.handoff_id;
  const bool metadata_only = payload.metadata_only;
  auto conversation = convert_cloud_payload(std::move(payload), db.clock());
  if (!conversation) return error_reply(conversation.error());
  auto stored = db.upsert_cloud_conversation_if_enabled(*conversation, metadata_only, handoff_id);
  if (!stored) return storage_failure(stored.error());
  // An empty inner value means the source is disabled, which is reported as ok but not stored.
  if (!*stored) return not_stored_reply("source_disabled");
  return stored_reply(**stored);
}

Reply handle_request(store::QuorvelDb& db, NmhRequest request, uint64_t body_bytes) {
  // Every request first records a heartbeat. If that fails, the request is answered as refused
  // without running.
  if (auto beat = db.record_extension_heartbeat(); !beat) {
    return refused_by_store(request, beat.error());
  }
  return std::visit(
      Overloaded{
          [&](Ping&) { return ping(db); },
          [&](UpsertConversation& r) { return store_cloud(db, std::move(r.conversation)); },
          [&](UpsertConversationChunk& r) { return stage_chunk(db, std::move(r), body_bytes); },
          [&](SyncRecentBatch& r) { return sync_batch(db, r); },
          [&](ClaimInjection& r) { return claim(db, r); },
      },
      request);
}

}  // namespace quorvel::nmh
