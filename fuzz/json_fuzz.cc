// Strict parsing never crashes, and what it accepts survives a round trip:
// the written form parses again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quorvel::base::json::DuplicateKeys;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto duplicates : {DuplicateKeys::kRefuse, DuplicateKeys::kKeepLast, DuplicateKeys::kKeepAll}) {
    quorvel::base::json::StrictOptions options{.duplicates = duplicates, .max_depth = 32};
    auto value = quorvel::base::json::parse_strict(text, options);
    if (!value) continue;
    auto again =
        quorvel::base::json::parse_strict(quorvel::base::json::dump_ordered(*value), options);
    if (!again || *again != *value) std::abort();
  }
  return 0;
}
