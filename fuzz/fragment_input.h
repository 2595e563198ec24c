// Fuzz input that spells text out of a table of fragments, so that the
// shapes a target cares about meet each other far more often than in random
// bytes. An input whose first byte is even is the text itself; otherwise
// every later byte below the table's size stands for that fragment and
// every other byte for itself.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

inline std::string fragment_input(const uint8_t* data, size_t size, std::span<const std::string_view> fragments) {
  if (size == 0 || data[0] % 2 == 0) return std::string(reinterpret_cast<const char*>(data), size);
  std::string text;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] < fragments.size()) {
      text += fragments[data[i]];
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }
  return text;
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace quorvel::fuzz
