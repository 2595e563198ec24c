// BLAKE3 hashing.
//
// `Blake3` hashes incrementally; `blake3_hex` hashes one buffer. Digests are
// 32 bytes, written in lower-case hexadecimal.
#pragma once

#include <blake3.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::base {

class Blake3 {
 public:
  Blake3() { blake3_hasher_init(&hasher_); }
  void update(std::string_view data) { blake3_hasher_update(&hasher_, data.data(), data.size()); }
  void update(const void* data, size_t len) { blake3_hasher_update(&hasher_, data, len); }
  // Feeds a little-endian unsigned 64-bit integer.
  void update_u64_le(uint64_t v);
  std::array<uint8_t, 32> digest() const;
  std::string hex() const;

 private:
  blake3_hasher hasher_;
};

std::string blake3_hex(std::string_view data);
std::string to_hex(const uint8_t* data, size_t len);

}  // namespace quorvel::base
