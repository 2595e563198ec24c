// base/: the bottom of the core library. Errors, UTF-8, JSON, hashing, time
// and randomness, file descriptors and no-follow opening, per-user folders,
// the thin SQLite layer, patterns, bounded line reading and child processes:
// what every other folder uses. It knows nothing of conversations and
// includes no other folder.
//
// Error values.
//
// An Error is a message with a chain of causes, outermost first. Operations
// return std::expected<T, Error>; no exception crosses a module boundary.
// `message()` is the outermost text alone (what reaches the interface or a
// peer); `full()` is the message followed by every cause (what a fatal
// start-up failure prints).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : chain_{std::move(message)} {}

  // An error with `message` whose cause is `cause` (and its own causes).
  static Error wrap(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.chain_.insert(e.chain_.end(), cause.chain_.begin(), cause.chain_.end());
    e.errnum_ = cause.errnum_;
    e.sqlite_code_ = cause.sqlite_code_;
    return e;
  }

  // An error carrying the system error `errnum` (strerror text) as its message.
  static Error from_errno(int errnum);
  // `message` caused by the system error `errnum`.
  static Error from_errno(std::string message, int errnum);

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The system error number this error was built from, or 0.
  int errnum() const { return errnum_; }
  // The SQLite extended result code this error was built from, or 0.
  int sqlite_code() const { return sqlite_code_; }
  Error& with_sqlite_code(int code) {
    sqlite_code_ = code;
    return *this;
  }
  // The system error number callers test, for an error whose text is not
  // the system's own.
  Error& with_errnum(int errnum) {
    errnum_ = errnum;
    return *this;
  }
  // Adds `why` after the last cause: what, in the end, made this error
  // happen, in words. The message and the codes stay as they are.
  Error& with_root_cause(std::string why) {
    chain_.push_back(std::move(why));
    return *this;
  }

  // "message: cause: cause ..." on one line.
  std::string full() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_{std::string()};
  int errnum_ = 0;
  int sqlite_code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace quorvel
