// Reading lines of bounded length.
//
// `bounded_line` reads one line (without its newline) into a reused buffer
// of at most `max` bytes. A longer line is read and discarded through its
// newline without being stored, so memory stays bounded whatever the input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

// A source of input chunks: `peek` shows buffered input (empty at the end
// of input), `consume` drops bytes from its front.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual Result<std::string_view> peek() = 0;
  virtual void consume(size_t n) = 0;
};

// Reads a file descriptor through a 64 KiB buffer.
class FdChunkReader final : public ChunkReader {
 public:
  explicit FdChunkReader(int fd) : fd_(fd), buf_(65536, '\0') {}
  Result<std::string_view> peek() override;
  void consume(size_t n) override { begin_ += n; }

 private:
  int fd_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
};

enum class LineOutcome { kLine, kTooLong, kEndOfInput, kInputError };

LineOutcome bounded_line(ChunkReader& reader, std::string& buf, size_t max);

}  // namespace quorvel::base
