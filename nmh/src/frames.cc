/*
 * Reads and writes the browser's length-prefixed frames. read_exact pulls bytes across chunks
 * until a count is met, reporting an early end or a failure. read_frame uses it for one length
 * byte, then three more, then the body. write_frame serialises the reply, refuses an oversized
 * body before writing anything, then sends the length, the body and a flush.
 */
#include "frames.h"

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/json.h"

namespace quorvel::nmh {
namespace {

enum class Fill { kComplete, kShort, kError };

// Copies exactly `n` bytes from `in` into `dst`, continuing over chunks.
Fill read_exact(base::ChunkReader& in, char* dst, size_t n) {
  while (n > 0) {
    auto chunk = in.peek();
    if (!chunk) return Fill::kError;
    // An empty chunk means the input has ended.
    if (chunk->empty()) return Fill::kShort;
    const size_t take = std::min(n, chunk->size());
    std::memcpy(dst, chunk->data(), take);
    in.consume(take);
    dst += take;
    n -= take;
  }
  return Fill::kComplete;
}

}  // namespace

Status FdFrameOutput::write(std::string_view bytes) { return base::write_all(fd_, bytes); }

FrameRead read_frame(base::ChunkReader& in, std::string& body) {
  char length_bytes[4] = {0, 0, 0, 0};
  // The first byte alone tells a clean end between frames from a cut length.
  switch (read_exact(in, length_bytes, 1)) {
    case Fill::kComplete: break;
    case Fill::kShort: return FrameRead::kEnd;
    case Fill::kError: return FrameRead::kInvalid;
  }
  if (read_exact(in, length_bytes + 1, 3) != Fill::kComplete) return FrameRead::kInvalid;
  uint32_t length = 0;
  // The bytes are copied in native order: on a little-endian host, 05 00 00 00 means 5.
  std::memcpy(&length, length_bytes, sizeof length);
  // A zero length is invalid, because bodies are 1 to kMaxFrameBytes long.
  if (length == 0 || length > kMaxFrameBytes) return FrameRead::kInvalid;
  body.assign(length, '\0');
  if (read_exact(in, body.data(), length) != Fill::kComplete) return FrameRead::kInvalid;
  return FrameRead::kFrame;
}

Status write_frame(FrameOutput& out, const nlohmann::json& reply) {
  std::string text = base::json::dump_compact(reply);
  if (text.size() > kMaxFrameBytes) return fail("response_too_large");
  const auto length = static_cast<uint32_t>(text.size());
  char length_bytes[sizeof length];
  std::memcpy(length_bytes, &length, sizeof length);
  // The first failing write ends the call, so a failure after the length can leave a partial frame
  // on the pipe.
  if (auto s = out.write(std::string_view(length_bytes, sizeof length)); !s) return s;
  if (auto s = out.write(text); !s) return s;
  return out.flush();
}

}  // namespace quorvel::nmh
