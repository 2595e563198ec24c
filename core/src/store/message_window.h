// Byte windows over long stored messages.
//
// The context server reads a message's stored redacted text through a byte
// window sized to the character budget B: (B + 1) * 4 + 128 bytes, from the
// end of the text for the newest messages (tail) or from its start for the
// user's first message (head). A text stored under an older redaction
// version is read whole, since it is redacted again and may grow or shrink.
//
// `message_window` says which bytes to read. `repair_window` turns the bytes
// read into valid text: when the window cut the text, it drops up to three
// continuation bytes at the start of a tail window or an incomplete character
// at the end of a head window, then the part of a "[REDACTED:...]"
// placeholder that the cut went through. Any other invalid UTF-8 fails with
// "invalid UTF-8 in stored message". Both are pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quorvel::store {

enum class WindowMode { kHead, kTail };

struct ByteWindow {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool cut = false;  // fewer bytes than the text holds
};

// The window over a text of `size` bytes for budget `budget` (already
// clamped); `current` says whether the text was redacted under the current
// redaction version.
ByteWindow message_window(uint64_t size, uint64_t budget, bool current, WindowMode mode);

Result<std::string> repair_window(std::string bytes, WindowMode mode, bool cut);

}  // namespace quorvel::store
