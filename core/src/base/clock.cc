/*
 * Supplies the process-wide real clock and random source as lazily built function-local statics.
 * It also gives Clock::now_ns a saturating millisecond-to-nanosecond default and encodes unpadded
 * URL-safe base64 through libsodium.
 */
#include "base/clock.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <limits>

namespace quorvel::base {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t now_ns() override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  }
  int64_t monotonic_ns() override {
    using namespace std::chrono;
    // steady_clock's epoch is unspecified, so only differences between two readings mean anything.
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

class SodiumRandom final : public Random {
 public:
  SodiumRandom() {
    // sodium_init is safe to call repeatedly; it fails only without a random
    // source, and then nothing here can be trusted.
    if (sodium_init() < 0) std::abort();
  }
  Status fill(void* buf, size_t len) override {
    // randombytes_buf reports no failure, so fill always succeeds.
    randombytes_buf(buf, len);
    return {};
  }
};

}  // namespace

int64_t Clock::now_ns() {
  constexpr int64_t kNsPerMs = 1000000;
  const int64_t ms = now_ms();
  // Saturates instead of overflowing: past about 9.22e12 ms (the int64 maximum divided by 1e6),
  // the result is pinned to the int64 limit.
  if (ms > std::numeric_limits<int64_t>::max() / kNsPerMs) return std::numeric_limits<int64_t>::max();
  if (ms < std::numeric_limits<int64_t>::min() / kNsPerMs) return std::numeric_limits<int64_t>::min();
  return ms * kNsPerMs;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Random& system_random() {
  static SodiumRandom random;
  return random;
}

std::string base64url(const void* data, size_t len) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL: 3 bytes give 4 characters plus 1, so the string
  // is sized 5 here and then cut back to 4.
  std::string out(sodium_base64_encoded_len(len, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), len,
                    variant);
  out.resize(out.size() - 1);  // the encoder's terminating NUL
  return out;
}

}  // namespace quorvel::base
