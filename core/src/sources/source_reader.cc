/*
 * Fills file stamps from a file's status and implements the byte readers. `DigestReader` hashes
 * each chunk as it hands it out, so `read` and `finish` together hash exactly the bytes taken up
 * to the allowance. `read_full` loops over any `ByteReader` until the buffer is full or the stream
 * ends.
 */
#include "sources/source_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvel::sources {

FileStamp FileStamp::from_stat(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  s.links = static_cast<uint64_t>(st.st_nlink);
#if defined(__APPLE__)
  s.ctime_sec = st.st_ctimespec.tv_sec;
  s.ctime_nsec = st.st_ctimespec.tv_nsec;
  s.mtime_sec = st.st_mtimespec.tv_sec;
  s.mtime_nsec = st.st_mtimespec.tv_nsec;
#else
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = st.st_ctim.tv_nsec;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
#endif
  return s;
}

Result<FileStamp> FileStamp::read(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
  return from_stat(st);
}

// For example, 2 s plus 999999999 ns gives 2999 ms.
int64_t FileStamp::mtime_ms() const { return mtime_sec * 1000 + mtime_nsec / 1000000; }

Result<size_t> StringReader::read(char* buf, size_t len) {
  // `piece_` caps each read: with a piece of 3, a len of 10 and 5 bytes left, the reads give 3,
  // then 2, then 0.
  size_t n = std::min({len, piece_, data_.size()});
  if (n) std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> DigestReader::read(char* buf, size_t len) {
  // Once the allowance is spent, reads report the end even when the file holds more, so bytes past
  // it are neither handed out nor hashed.
  size_t want = static_cast<size_t>(std::min<uint64_t>(len, allowance_));
  if (want == 0) return size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // A short read spends only the bytes it actually got.
    allowance_ -= static_cast<uint64_t>(n);
    hasher_.update(buf, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
}

Result<std::string> DigestReader::finish() {
  constexpr size_t kChunk = 1 << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    // Going through `read` spends the allowance on the discarded bytes and hashes them too.
    auto n = read(buf.get(), kChunk);
    if (!n) return fail(n.error());
    if (*n == 0) return hasher_.hex();
  }
}

Result<size_t> read_full(ByteReader& in, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = in.read(buf + got, len - got);
    if (!n) return fail(n.error());
    // An early end leaves the count below `len`; the caller sees the short count, not an error.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

}  // namespace quorvel::sources
