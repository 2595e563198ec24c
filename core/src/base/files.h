// File-descriptor ownership, private temporary directories, and what a
// path names on disk.
//
// UniqueFd closes its descriptor when released. TempDir creates a private
// (0700) directory under a given parent or the system temporary folder and
// removes it, with everything inside, when released. `is_executable_file`,
// `resolved_path` and `is_within` look at paths other programs are told to
// run or read.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"

namespace quorvel::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class TempDir {
 public:
  // A new private directory named `prefix` + 6 random characters.
  static Result<TempDir> create(const std::filesystem::path& parent, std::string_view prefix);
  static Result<TempDir> create(std::string_view prefix);

  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  void remove();
  std::filesystem::path path_;
};

// Reads the whole file behind `fd` from its current offset.
Result<std::string> read_all(int fd);
// Writes all of `data` to `fd`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view data);

// Whether `path` is absolute and names a regular file (symbolic links
// followed) with at least one execute bit.
bool is_executable_file(const std::filesystem::path& path);
// `path` with its symbolic links resolved as far as it exists and "." and
// ".." taken out; only lexically normalised when that fails.
std::filesystem::path resolved_path(const std::filesystem::path& path);
// Whether the absolute `path` is `folder` or lies below it, compared as
// written (normalised) and again with both resolved.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quorvel::base
