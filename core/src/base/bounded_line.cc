/*
 * Reads one newline-terminated line at a time from a ChunkReader, copying at most `max` bytes into
 * the caller's buffer, while FdChunkReader supplies the chunks from a descriptor. `bounded_line`
 * peeks a chunk, takes the bytes up to the first newline, then consumes them so that the next call
 * starts just after that newline.
 */
#include "base/bounded_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::base {

Result<std::string_view> FdChunkReader::peek() {
  // Refills only once every buffered byte has been consumed; a read of 0 at end of file leaves an
  // empty view.
  if (begin_ == end_) {
    begin_ = end_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(Error::from_errno(errno));
      end_ = static_cast<size_t>(n);
      break;
    }
  }
  return std::string_view(buf_.data() + begin_, end_ - begin_);
}

LineOutcome bounded_line(ChunkReader& reader, std::string& buf, size_t max) {
  buf.clear();
  bool read_any = false, overflowed = false;
  for (;;) {
    auto chunk = reader.peek();
    if (!chunk) return LineOutcome::kInputError;
    if (chunk->empty()) {
      if (overflowed) return LineOutcome::kTooLong;
      return read_any ? LineOutcome::kLine : LineOutcome::kEndOfInput;
    }
    read_any = true;
    const char* nl = static_cast<const char*>(std::memchr(chunk->data(), '\n', chunk->size()));
    size_t n = nl ? static_cast<size_t>(nl - chunk->data()) : chunk->size();
    if (!overflowed) {
      // buf.size() never exceeds max here, so the subtraction cannot wrap. Once a line is over the
      // limit, later bytes are skipped but still consumed, and buf keeps the shorter prefix it
      // already held.
      if (n > max - buf.size()) {
        overflowed = true;
      } else {
        if (buf.capacity() < buf.size() + n) {
          buf.reserve(std::min(max, std::max(buf.capacity() * 2, buf.size() + n)));
        }
        buf.append(chunk->data(), n);
      }
    }
    reader.consume(n + (nl ? 1 : 0));
    if (nl) return overflowed ? LineOutcome::kTooLong : LineOutcome::kLine;
  }
}

}  // namespace quorvel::base
