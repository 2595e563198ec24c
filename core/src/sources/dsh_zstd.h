// Zstandard-compressed session files of the DeepSeek harness.
//
// `decode_zstd_frames` walks the frames of a Zstandard stream itself:
// skippable frames are passed over, and a frame whose window exceeds
// kMaxDecodedBytes is refused ("zstd_window_too_large") before the decoder
// sees it, so a crafted header cannot make the decoder reserve a large
// window. Decoded content is capped at kMaxDecodedBytes; what lies beyond is
// dropped and the result marked truncated. Any frame-level problem fails the
// whole stream.
//
// `parse_dsh_zstd_file` turns the decoded event lines into at most one
// conversation: none for a subagent session or a session without messages.
// It decodes a block at a time into its line reader's buffer, so only the
// line being read is held, not the decoded stream; `decode_zstd_frames`
// gathers the same bytes into one buffer.
// Its external id is the session's own id, else `fallback_id` (chosen by the
// scanner from where the file lies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "sources/source_reader.h"
#include "store/ingest.h"

namespace quorvel::sources {

inline constexpr size_t kMaxDecodedBytes = 16777216;
inline constexpr const char* kTruncatedZstdStream = "truncated_zstd_stream";

struct DecodedStream {
  // The decoded bytes, followed by padding so lines can be parsed in place.
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;  // bytes in `buffer`, padding included
  size_t size = 0;
  bool truncated = false;

  std::string_view bytes() const { return std::string_view(buffer.get(), size); }
};

// `cap` is kMaxDecodedBytes but for tests.
Result<DecodedStream> decode_zstd_frames(ByteReader& in, size_t cap = kMaxDecodedBytes);

Result<std::optional<store::IngestConversation>> parse_dsh_zstd_file(ByteReader& in,
                                                                     std::string_view source_path,
                                                                     std::string_view fallback_id,
                                                                     int64_t mtime_ms,
                                                                     int64_t size);

}  // namespace quorvel::sources
