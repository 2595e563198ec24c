/*
 * Encodes both replies to an injection claim as compact JSON; the found reply is also encoded
 * before queueing, to measure its size against the limit.
 */
#include "store/injection_reply.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace quorvel::store::injection_reply {

std::string encode_found(std::string_view handoff_id, std::string_view payload_text,
                         std::string_view target_source_id) {
  // The default nlohmann::json object keeps its keys sorted, so the output's key order does not
  // follow the order written here.
  nlohmann::json reply = {
      {"found", true},
      {"handoffId", std::string(handoff_id)},
      {"ok", true},
      {"payloadText", std::string(payload_text)},
      {"targetSourceId", std::string(target_source_id)},
  };
  return base::json::dump_compact(reply);
}

std::string encode_not_found() {
  return base::json::dump_compact(nlohmann::json{{"found", false}, {"ok", true}});
}

}  // namespace quorvel::store::injection_reply
