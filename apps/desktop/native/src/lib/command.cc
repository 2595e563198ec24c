/*
 * Builds the error strings that commands reject with and the millisecond timestamps they record;
 * these are plain helpers that share no state.
 */
#include "command.h"

namespace quorvel::desktop {

std::string error_with_detail(std::string_view code, std::string_view detail) {
  std::string out(code);
  out += ':';
  out += detail;
  return out;
}

std::string error_with_cause(std::string_view code, std::string_view cause) {
  std::string out(code);
  out += ": ";
  out += cause;
  return out;
}

int64_t epoch_ms_at(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // A clock reading before 1970 gives 0 rather than a negative count, so recorded times never go
  // below zero.
  if (since < system_clock::duration::zero()) return 0;
  return duration_cast<milliseconds>(since).count();
}

int64_t current_epoch_ms() { return epoch_ms_at(std::chrono::system_clock::now()); }

}  // namespace quorvel::desktop
