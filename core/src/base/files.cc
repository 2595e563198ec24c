/*
 * Implements descriptor ownership, self-removing temporary directories, whole-descriptor reads and
 * writes, and path checks. TempDir owns a directory path that its destructor and move assignment
 * remove recursively. A moved-from TempDir holds an empty path, which turns removal into a no-op.
 * `is_within` compares the paths as written and then again after `resolved_path`.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace quorvel::base {

void UniqueFd::reset(int fd) {
  // Errors from close are ignored; a negative descriptor means nothing is owned.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<TempDir> TempDir::create(const std::filesystem::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the path of the created
  // directory.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fail(Error::from_errno("failed to create temporary directory in " + parent.string(), errno));
  }
  return TempDir(std::filesystem::path(tmpl));
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  // If the system temporary folder cannot be determined, /tmp is used instead.
  if (ec) base = "/tmp";
  return create(base, prefix);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Removal errors are swallowed, and clearing the path makes a second call do nothing.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    // A short write leaves the rest in data for the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::filesystem::path resolved_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : resolved;
}

namespace {

// Normalised, without a final separator ("/" stays).
std::filesystem::path trimmed(const std::filesystem::path& p) {
  auto out = p.lexically_normal();
  // For "/a/b/" the normal form ends in an empty filename, so its parent "/a/b" is returned; "/"
  // has no relative part and is kept as it is.
  return out.has_relative_path() && !out.has_filename() ? out.parent_path() : out;
}

bool lexically_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = trimmed(path), f = trimmed(folder);
  // Compares whole components, so "/a/bc" is not within "/a/b". The result is true when every
  // component of the folder is a prefix of the path.
  return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
}

}  // namespace

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  if (!path.is_absolute() || !folder.is_absolute()) return false;
  return lexically_within(path, folder) || lexically_within(resolved_path(path), resolved_path(folder));
}

}  // namespace quorvel::base
