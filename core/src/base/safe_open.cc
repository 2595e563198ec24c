/*
 * Opens folders and files by walking one path component at a time with openat and O_NOFOLLOW, from
 * / or from a given descriptor, so no symbolic link is followed on the way. open_directory checks
 * the path with lstat, normalises it with absolute_desktop_path and walks it with walk_from_root;
 * on failure naming_what_is_in_the_way repeats the walk to name what blocks it. open_checked walks
 * a relative path and checks the final file, and create_private_dirs walks the same way, creating
 * each missing folder. Symbolic-link refusals are marked by ELOOP.
 */
#include "base/safe_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvel::base {
namespace {

namespace fs = std::filesystem;

// The components of an absolute, normalised path below "/".
std::vector<std::string> components_below_root(const fs::path& abs) {
  std::vector<std::string> parts;
  const std::string& s = abs.native();
  size_t i = 0;
  // Runs of slashes yield no empty components: "//a///b" gives {"a","b"}, and "/" gives none.
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) parts.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

bool under_prefix(const std::string& s, std::string_view prefix) {
  // The prefix must end at a component boundary: "/var" matches "/var" and "/var/db" but not
  // "/various".
  return s.starts_with(prefix) && (s.size() == prefix.size() || s[prefix.size()] == '/');
}

// O_NOFOLLOW makes a symbolic link at the opened name fail, and O_DIRECTORY makes anything other
// than a folder fail.
constexpr int kDirFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

std::string is_kind(const fs::path& path, mode_t mode) {
  return path.string() + " is " + std::string(file_kind(mode));
}

// `e`, a refused step to `path` (`name` below `dir_fd`), as the refusal of
// a symbolic link when one stands there, or with what else stands there in
// place of a folder as its last cause.
Error naming_what_is_there(Error e, int dir_fd, const std::string& name, const fs::path& path) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return e;
  // A link replaces the error entirely, so the result carries ELOOP whatever errno the open gave.
  if (S_ISLNK(st.st_mode)) return symbolic_link_refusal(path);
  if (!S_ISDIR(st.st_mode)) e.with_root_cause(is_kind(path, st.st_mode));
  return e;
}

}  // namespace

Error symbolic_link_refusal(const fs::path& link) {
  Error e(kUnsafeSourcePath);
  // ELOOP is the mark is_symbolic_link_refusal tests; the cause names the link.
  e.with_root_cause(is_kind(link, S_IFLNK)).with_errnum(ELOOP);
  return e;
}

bool is_symbolic_link_refusal(const Error& e) { return e.errnum() == ELOOP; }

Error advise_on_symbolic_link(Error e, std::string_view advice) {
  // A refusal with a one-entry chain has no cause to append the advice to.
  if (!is_symbolic_link_refusal(e) || e.chain().size() < 2) return e;
  const std::vector<std::string>& chain = e.chain();
  Error advised(chain.front());
  // Keeps every middle cause, joins the advice to the last, then copies the error codes.
  for (size_t i = 1; i + 1 < chain.size(); ++i) advised.with_root_cause(chain[i]);
  advised.with_root_cause(chain.back() + "; " + std::string(advice));
  advised.with_errnum(e.errnum()).with_sqlite_code(e.sqlite_code());
  return advised;
}

std::string_view file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a regular file";
}

fs::path map_private_prefix(const fs::path& abs) {
  const std::string& s = abs.native();
  if (under_prefix(s, "/var")) return fs::path("/private" + s);
  if (under_prefix(s, "/tmp")) return fs::path("/private" + s);
  return abs;
}

Result<fs::path> absolute_desktop_path_for(platform::Os os, const fs::path& p) {
  if (p.empty()) return fail("cannot make an empty path absolute");
  std::string joined = p.native();
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    // Joined as text and nothing resolved, so ".." components survive for walk_from_root to
    // refuse.
    joined = cwd.native() + "/" + joined;
  }
  std::string out;
  for (const auto& part : components_below_root(fs::path(joined))) {
    if (part == ".") continue;
    out += "/";
    out += part;
  }
  if (out.empty()) out.push_back('/');
  fs::path abs(out);
  return os == platform::Os::kMacos ? map_private_prefix(abs) : abs;
}

Result<fs::path> absolute_desktop_path(const fs::path& p) {
  return absolute_desktop_path_for(platform::current_os(), p);
}

namespace {

// Opens the folder `abs` from / one component at a time, following no link.
// A refused step fails with the system error and, when something other than
// a folder stands there, says what as its last cause.
Result<UniqueFd> walk_from_root(const fs::path& abs) {
  UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  fs::path reached("/");
  for (const auto& name : components_below_root(abs)) {
    // ".." is refused rather than opened, and a name with a NUL is refused because the system call
    // would read only the part before it.
    if (name == "..") return fail(kUnsafeSourcePath);
    if (name.find('\0') != std::string::npos) return fail(kUnsafeSourcePath);
    reached /= name;
    UniqueFd next(::openat(fd.get(), name.c_str(), kDirFlags));
    if (!next.valid()) {
      // errno is saved before naming_what_is_there runs fstatat, which may overwrite it.
      const int err = errno;
      return fail(naming_what_is_there(Error::from_errno(err), fd.get(), name, reached));
    }
    fd = std::move(next);
  }
  return fd;
}

// `e`, the failure to find `dir`, with what stands in the way from / as its
// last cause when the walk meets something other than a folder (a link whose
// target lacks the rest, say). The error itself, which callers test, stays.
Error naming_what_is_in_the_way(Error e, const fs::path& dir) {
  auto abs = absolute_desktop_path(dir);
  if (!abs) return e;
  auto walked = walk_from_root(*abs);
  // Only a walk error that carries a cause adds one; the original error, such as ENOENT from
  // lstat, stays the error.
  if (!walked && walked.error().chain().size() > 1) e.with_root_cause(walked.error().chain().back());
  return e;
}

}  // namespace

Result<UniqueFd> open_directory(const fs::path& dir) {
  struct stat st;
  // lstat does not follow a link at the last component, so one there is refused below; links
  // higher up are caught by the walk.
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return fail(naming_what_is_in_the_way(Error::from_errno(err), dir));
  }
  if (S_ISLNK(st.st_mode)) return fail(symbolic_link_refusal(dir));
  if (!S_ISDIR(st.st_mode)) {
    return fail(Error(kUnsafeSourcePath).with_root_cause(is_kind(dir, st.st_mode)));
  }
  auto abs = absolute_desktop_path(dir);
  if (!abs) return fail(abs.error());
  return walk_from_root(*abs);
}

Result<UniqueFd> open_checked(int dir_fd, const fs::path& relative, std::optional<uint64_t> max_size) {
  // Works on a duplicate so the loop below can replace fd at each step without closing the
  // caller's descriptor.
  UniqueFd fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  const std::string& s = relative.native();
  if (s.empty() || s.front() == '/') return fail(kUnsafeSourcePath);
  std::vector<std::string> names;
  size_t i = 0;
  // Running to i == s.size() reads the name after the last slash; empty names from "a//b" or a
  // trailing slash are skipped.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string name = s.substr(i, j - i);
    if (!name.empty()) {
      if (name == "." || name == "..") return fail(kUnsafeSourcePath);
      if (name.find('\0') != std::string::npos) return fail(kUnsafeSourcePath);
      names.push_back(std::move(name));
    }
    i = j + 1;
  }
  if (names.empty()) return fail(kUnsafeSourcePath);
  for (size_t k = 0; k < names.size(); ++k) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
    // Every component but the last must be a folder; the last is opened without O_DIRECTORY and
    // checked by fstat below.
    if (k + 1 < names.size()) flags |= O_DIRECTORY;
    UniqueFd next(::openat(fd.get(), names[k].c_str(), flags));
    if (!next.valid()) return fail(Error::from_errno(errno));
    fd = std::move(next);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  // A link count above one means the same file is reachable under another name, which fails as
  // unsafe.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kUnsafeSourcePath);
  if (max_size && static_cast<uint64_t>(st.st_size) > *max_size) return fail(kUnsafeSourcePath);
  return fd;
}

Status create_private_dirs(const fs::path& abs_dir) {
  UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(Error::from_errno(errno));
  auto names = components_below_root(abs_dir);
  fs::path reached("/");
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string& name = names[k];
    if (name == "..") return fail(kUnsafeSourcePath);
    reached /= name;
    UniqueFd next(::openat(fd.get(), name.c_str(), kDirFlags));
    // Only a missing entry is created; EEXIST from mkdirat means it appeared meanwhile, and the
    // reopen below decides.
    if (!next.valid() && errno == ENOENT) {
      if (::mkdirat(fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(Error::from_errno(errno));
      }
      next = UniqueFd(::openat(fd.get(), name.c_str(), kDirFlags));
    }
    if (!next.valid()) {
      int err = errno;
      struct stat st;
      if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Nothing is created beyond a symbolic link.
        if (S_ISLNK(st.st_mode)) return fail(symbolic_link_refusal(reached));
        // Something other than a folder gives EEXIST at the last component and ENOTDIR on the way.
        if (!S_ISDIR(st.st_mode)) return fail(Error::from_errno(k + 1 == names.size() ? EEXIST : ENOTDIR));
      }
      return fail(Error::from_errno(err));
    }
    fd = std::move(next);
  }
  return {};
}

}  // namespace quorvel::base
