/*
 * Derives identifiers by hashing with BLAKE3: a conversation id comes out the same for the same
 * source and external id, while a handoff id changes with the time, the process and each call.
 */
#include "store/ids.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "base/hash.h"

namespace quorvel::store {

std::string stable_conversation_id(SourceId source, std::string_view external_id) {
  base::Blake3 h;
  h.update(source.as_str());
  h.update(":");
  h.update(external_id);
  return "conv_" + h.hex().substr(0, 16);
}

std::string generate_handoff_id(std::string_view conversation_id, SourceId target, int64_t now_ms) {
  // The counter keeps two handoffs of one conversation to one target within the same millisecond
  // in one process from hashing the same text.
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1);
  std::string text = fmt::format("{}:{}:{}:{}:{}", conversation_id, target.as_str(), now_ms,
                                 static_cast<long>(::getpid()), n);
  return "hf_" + base::blake3_hex(text).substr(0, 10);
}

}  // namespace quorvel::store
