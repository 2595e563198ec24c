// Identifiers that more than one program derives.
//
// A conversation id is "conv_" and the first 16 hex digits of BLAKE3 over
// "{slug}:{external id}", so the scanner, the browser bridge host and the
// store agree. A handoff id is "hf_" and 10 hex digits of BLAKE3 over the
// conversation, target, time, process id and a process-wide counter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/model.h"

namespace quorvel::store {

std::string stable_conversation_id(SourceId source, std::string_view external_id);
std::string generate_handoff_id(std::string_view conversation_id, SourceId target, int64_t now_ms);

}  // namespace quorvel::store
