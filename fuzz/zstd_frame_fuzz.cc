// The Zstandard frame walk never crashes and never holds more than its cap,
// whatever the frame headers claim; what it decodes goes on through the
// event reader. Run with a memory limit (-rss_limit_mb, -malloc_limit_mb).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sources/dsh_zstd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::sources;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  StringReader reader(bytes);
  auto decoded = decode_zstd_frames(reader);
  if (decoded && (decoded->size > kMaxDecodedBytes || decoded->capacity < decoded->size)) std::abort();
  StringReader again(bytes);
  auto parsed = parse_dsh_zstd_file(again, "/s.zstd", "s", 0, 0);
  if (parsed.has_value() != decoded.has_value()) std::abort();
  return 0;
}
