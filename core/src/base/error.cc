/*
 * Builds errors from system error numbers and joins an error's message chain into one line.
 */
#include "base/error.h"

#include <cstring>

namespace quorvel {

Error Error::from_errno(int errnum) {
  Error e(std::strerror(errnum));
  e.errnum_ = errnum;
  return e;
}

Error Error::from_errno(std::string message, int errnum) {
  Error e = wrap(std::move(message), from_errno(errnum));
  e.errnum_ = errnum;
  return e;
}

std::string Error::full() const {
  std::string out;
  // A default Error holds one empty message, so full() returns an empty string for it.
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace quorvel
