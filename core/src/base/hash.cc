/*
 * Wraps the BLAKE3 C hasher for incremental and one-shot 32-byte digests, which to_hex renders as
 * lower-case hexadecimal.
 */
#include "base/hash.h"

namespace quorvel::base {

void Blake3::update_u64_le(uint64_t v) {
  uint8_t b[8];
  // Least significant byte first, so 1 is fed as 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  update(b, sizeof b);
}

std::array<uint8_t, 32> Blake3::digest() const {
  std::array<uint8_t, 32> out;
  // Finalizing reads a const hasher, so a digest can be taken repeatedly and updates can continue
  // afterwards.
  blake3_hasher_finalize(&hasher_, out.data(), out.size());
  return out;
}

std::string Blake3::hex() const {
  auto d = digest();
  return to_hex(d.data(), d.size());
}

std::string blake3_hex(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.hex();
}

std::string to_hex(const uint8_t* data, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '\0');
  for (size_t i = 0; i < len; ++i) {
    // High nibble first, so 0xA5 becomes "a5".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

}  // namespace quorvel::base
