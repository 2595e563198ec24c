// The browser bridge host's reply to a claim of a pending injection.
//
// One compact JSON object with its keys in byte order: a claimed injection
// is {"found":true,"handoffId":…,"ok":true,"payloadText":…,"targetSourceId":…},
// nothing to claim is {"found":false,"ok":true}. Strings escape only the
// quotation mark, the reverse solidus and control characters. The desktop
// encodes the same reply before it queues an injection and refuses one
// whose reply would be longer than `kMaxQueuedReplyBytes`, so the bridge host
// can always send what was queued.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::store::injection_reply {

// 768 KiB less 5 bytes, well inside the bridge host's 1 MiB frame limit.
inline constexpr size_t kMaxQueuedReplyBytes = 786427;

std::string encode_found(std::string_view handoff_id, std::string_view payload_text,
                         std::string_view target_source_id);
std::string encode_not_found();

}  // namespace quorvel::store::injection_reply
