// Request handling: one reply object for every decoded request.
//
// `handle_request` records the extension's heartbeat first (a failure ends
// the request with "storage_error"), then runs the action against the store.
// It never fails: refusals are {"error": code, "ok": false}, store failures
// {"error": "storage_error", "message": the outermost text, "ok": false}.
// Web captures are kept only for enabled web chat services; anything else
// is answered, never stored. Reply objects are maps, so they are written
// with their keys in byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "request.h"
#include "store/db.h"
#include "store/ingest.h"

namespace quorvel::nmh {

using Reply = nlohmann::json;

inline constexpr std::string_view kAppVersion = "0.2.0";
inline constexpr size_t kMaxBatchElements = 20;
inline constexpr size_t kMaxExternalIdBytes = 256;
inline constexpr size_t kMaxTokenBytes = 96;

// A web conversation ready to store, or a static refusal code.
using Conversion = std::expected<store::IngestConversation, std::string_view>;

Reply handle_request(store::QuorvelDb& db, NmhRequest request, uint64_t body_bytes);

// Stores one capture (single or batch element) and answers for it.
Reply store_cloud(store::QuorvelDb& db, IncomingConversationPayload payload);

// Checks the service and external id, keeps the user and assistant messages
// whose cleaned text is not empty and works out the times; `clock` is read
// once.
Conversion convert_cloud_payload(IncomingConversationPayload payload, base::Clock& clock);

// Appends the messages of every staged text (in chunk order) to `payload`
// and converts it; "invalid_messages" at the first text that does not decode.
Conversion assemble_chunks(IncomingConversationPayload payload, std::vector<std::string> texts,
                           base::Clock& clock);

Reply error_reply(std::string_view code);
Reply storage_failure(const Error& error);
// The store failure reply for a request whose action cannot run; a batch
// also gets its counts (the first 20 failed, the rest skipped).
Reply refused_by_store(const NmhRequest& request, const Error& error);

}  // namespace quorvel::nmh
