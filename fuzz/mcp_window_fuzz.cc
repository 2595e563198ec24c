// The byte window over stored messages: message_window reads at most the
// budget's bytes and exactly the text's end (tail) or start (head), and
// repair_window turns any cut of valid UTF-8 into valid text that is a
// suffix (tail) or prefix (head) of what was read. Uncut bytes are kept as
// they are when valid and refused when not.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fragment_input.h"
#include "store/message_window.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using quorvel::fuzz::check;

constexpr std::string_view kFragments[] = {
    "[REDACTED:", "]", "token", "email", "_", ":", "-", "é", "中", "😀", " ", "\xC3", "\x80", "\xF0\x9F",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const WindowMode mode = data[0] % 2 ? WindowMode::kTail : WindowMode::kHead;
  const uint64_t budget = 2048 + (static_cast<uint64_t>(data[1]) << 8 | data[2]) % 29953;
  const std::string bytes = fuzz::fragment_input(data + 3, size - 3, kFragments);

  // The window itself.
  for (uint64_t stored : {static_cast<uint64_t>(bytes.size()), static_cast<uint64_t>(bytes.size()) * 997}) {
    for (bool current : {true, false}) {
      const ByteWindow w = message_window(stored, budget, current, mode);
      check(w.length <= stored && w.cut == (w.length < stored));
      check(mode == WindowMode::kTail ? w.offset + w.length == stored : w.offset == 0);
      check(current ? w.length == std::min(stored, (budget + 1) * 4 + 128) : w.length == stored);
    }
  }

  // Uncut: the bytes as they are, or an error.
  auto whole = repair_window(bytes, mode, false);
  check(whole.has_value() == utf8::is_valid(bytes));
  if (whole) check(*whole == bytes);

  // Any cut of valid text is repaired into valid text.
  const std::string text = utf8::repair(bytes);
  const size_t at = data[1] % (text.size() + 1);
  const std::string read = mode == WindowMode::kTail ? text.substr(at) : text.substr(0, at);
  auto repaired = repair_window(read, mode, true);
  check(repaired.has_value());
  check(utf8::is_valid(*repaired));
  if (mode == WindowMode::kTail) {
    check(read.ends_with(*repaired));
  } else {
    check(read.starts_with(*repaired));
  }

  // Raw bytes cut anywhere: valid output or an error, never anything else.
  auto raw = repair_window(bytes, mode, true);
  if (raw) check(utf8::is_valid(*raw));
  return 0;
}
