// Reading one agent file: its stamp and its bytes.
//
// `FileStamp` is what the status of an open file says about it (size,
// device, inode, status-change time, link count, modification time); two
// equal stamps taken before and after a read show the file did not change
// meanwhile.
//
// `ByteReader` is the byte stream the parsers read from. `DigestReader`
// reads an open file, feeds exactly the bytes it hands out to a BLAKE3
// hasher and stops at 128 MiB, so that parsing and hashing share one pass;
// `finish` reads whatever the parser left and returns the content hash.
// `StringReader` serves bytes from memory (tests, benchmarks, fuzzing).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/hash.h"

namespace quorvel::sources {

// Reads stop at this many bytes per file; the rest counts as absent.
inline constexpr uint64_t kMaxSourceFileBytes = 134217728;

struct FileStamp {
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  uint64_t links = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;

  // The stamp of the open file `fd`, or the system error.
  static Result<FileStamp> read(int fd);
  // The stamp in a file's status, as `fstat` filled it in.
  static FileStamp from_stat(const struct stat& st);
  // Whole milliseconds since 1970 (rounded down).
  int64_t mtime_ms() const;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `len` bytes into `buf`; 0 at the end; the system error otherwise.
  virtual Result<size_t> read(char* buf, size_t len) = 0;
};

// Serves `data`, at most `piece` bytes per read (small pieces cross every
// buffer boundary a parser has).
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view data, size_t piece = SIZE_MAX)
      : data_(data), piece_(piece) {}
  Result<size_t> read(char* buf, size_t len) override;

 private:
  std::string_view data_;
  size_t piece_;
};

class DigestReader final : public ByteReader {
 public:
  // Borrows `fd`, which must stay open while the reader is used.
  explicit DigestReader(int fd, uint64_t allowance = kMaxSourceFileBytes)
      : fd_(fd), allowance_(allowance) {}
  Result<size_t> read(char* buf, size_t len) override;
  // Reads the rest (up to the allowance), discarding it; the lower-case hex
  // BLAKE3 of every byte handed out or discarded.
  Result<std::string> finish();

 private:
  int fd_;
  uint64_t allowance_;
  base::Blake3 hasher_;
};

// Reads until `len` bytes are in `buf` or the stream ends; the count read.
Result<size_t> read_full(ByteReader& in, char* buf, size_t len);

}  // namespace quorvel::sources
