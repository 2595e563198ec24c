// Injectable time and randomness.
//
// Code that reads the time or draws random bytes takes a Clock& or a Random&
// so tests can fix both. `system_clock()` and `system_random()` are the real
// ones (wall time in UTC milliseconds and nanoseconds, a monotonic nanosecond
// counter, and libsodium's random bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace quorvel::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970 in UTC.
  virtual int64_t now_ms() = 0;
  // Nanoseconds since 1970 in UTC; `now_ms()` scaled (saturating) unless a
  // clock knows better.
  virtual int64_t now_ns();
  // A monotonic counter in nanoseconds, for measuring elapsed time.
  virtual int64_t monotonic_ns() = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  // Fills all `len` bytes, or fails (a source that cannot be read).
  virtual Status fill(void* buf, size_t len) = 0;
};

Clock& system_clock();
Random& system_random();

// A clock that only moves when told to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t now_ms = 0) : now_ms_(now_ms) {}
  int64_t now_ms() override { return now_ms_; }
  int64_t monotonic_ns() override { return now_ms_ * 1000000; }
  void set_ms(int64_t ms) { now_ms_ = ms; }
  void advance_ms(int64_t ms) { now_ms_ += ms; }

 private:
  int64_t now_ms_;
};

// base64url without padding (the alphabet of injection tokens).
std::string base64url(const void* data, size_t len);

}  // namespace quorvel::base
