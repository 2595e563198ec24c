#include "store/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/safe_open.h"
#include "base/sqlite.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

// Said after the symbolic link met on the way to the store's folder.
std::string_view linked_folder_advice(StoreNamedBy named_by) {
  switch (named_by) {
    case StoreNamedBy::kDbOption:
      return "the store is opened only through folders that are not symbolic links: give --db "
             "the store's path through the real folder";
    case StoreNamedBy::kDataDir:
      break;
  }
  return "the store is opened only through folders that are not symbolic links: set "
         "QUORVEL_DATA_DIR to put it elsewhere, naming the real folder";
}

// Said after a store file that is itself a symbolic link.
std::string_view linked_file_advice(StoreNamedBy named_by) {
  switch (named_by) {
    case StoreNamedBy::kDbOption:
      return "the store is not opened through a symbolic link: give --db the real file's path";
    case StoreNamedBy::kDataDir:
      break;
  }
  return "the store is not opened through a symbolic link: put the store itself in its place, "
         "or set QUORVEL_DATA_DIR to the real folder that holds it as quorvel.db";
}

bool is_single_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The refusal of `path`, which is not a single regular file, saying what it
// is instead.
Error unsafe_database_file(const fs::path& path, const struct stat& st) {
  Error e(kUnsafeDatabasePath);
  if (S_ISREG(st.st_mode)) return e.with_root_cause(fmt::format("{} has {} hard links", path.string(), st.st_nlink));
  e.with_root_cause(fmt::format("{} is {}", path.string(), base::file_kind(st.st_mode)));
  if (S_ISLNK(st.st_mode)) e.with_errnum(ELOOP);
  return e;
}

bool refused(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// Whether `e` is a refusal to read, write or create a file: the system's,
// or SQLite's when it cannot open, create or write the file or its log.
bool is_access_refusal(const Error& e) {
  switch (e.sqlite_code() & 0xFF) {
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_IOERR:
      return true;
    default:
      return refused(e.errnum());
  }
}

// Whether this user may not use `name` below `dir_fd` (the folder itself
// for ".") as `mode` asks.
bool not_allowed(int dir_fd, const char* name, int mode) {
  return ::faccessat(dir_fd, name, mode, AT_EACCESS) != 0 && refused(errno);
}

}  // namespace

Result<std::optional<struct stat>> check_store_file(int dir_fd, const fs::path& path,
                                                    std::optional<StoreNamedBy> named_by) {
  struct stat st;
  if (::fstatat(dir_fd, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(Error::from_errno(errno));
  }
  if (is_single_regular_file(st)) return st;
  Error e = unsafe_database_file(path, st);
  if (named_by) e = base::advise_on_symbolic_link(std::move(e), linked_file_advice(*named_by));
  return fail(std::move(e));
}

Error store_folder_refusal(Error e, StoreNamedBy named_by) {
  if (e.message() == base::kUnsafeSourcePath) {
    Error renamed(kUnsafeDatabasePath);
    for (size_t i = 1; i < e.chain().size(); ++i) renamed.with_root_cause(e.chain()[i]);
    renamed.with_errnum(e.errnum()).with_sqlite_code(e.sqlite_code());
    e = std::move(renamed);
  }
  return base::advise_on_symbolic_link(std::move(e), linked_folder_advice(named_by));
}

Error with_store_reason(Error e, int dir_fd, const fs::path& path, StoreAccess access) {
  if ((e.sqlite_code() & 0xFF) == SQLITE_NOTADB) return not_a_store(std::move(e), path);
  if (!is_access_refusal(e)) return e;
  const bool write = access == StoreAccess::kWrite;
  if (write && not_allowed(dir_fd, ".", W_OK | X_OK)) {
    return e.with_root_cause(fmt::format("the folder {} is not writable", path.parent_path().string()));
  }
  if (not_allowed(dir_fd, path.filename().c_str(), write ? R_OK | W_OK : R_OK)) {
    return e.with_root_cause(fmt::format("{} is not {}", path.string(), write ? "writable" : "readable"));
  }
  return e;
}

Error not_a_store(Error e, const fs::path& path) {
  return e.with_root_cause(fmt::format("{} is not a Quorvel store", path.string()));
}

namespace {

// SQLite's lock bytes: in the database file, the pending and reserved
// bytes and the shared range after them, which writers lock for writing
// (readers lock only for reading); in the shared-memory index, the byte
// the writer of a WAL store holds.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kDatabaseLockBytes = 2 + 510;
constexpr off_t kWalWriteLockByte = 120;

// Whether another process holds a write lock on a byte of `length` from
// `start` in the file `name` of the folder `dir_fd`.
bool write_locked(int dir_fd, const std::string& name, off_t start, off_t length) {
  base::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct flock lock{};
  lock.l_type = F_RDLCK;  // in the way of write locks only
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

bool another_program_writes(int dir_fd, const fs::path& path) {
  const std::string name = path.filename().string();
  return write_locked(dir_fd, name, kPendingByte, kDatabaseLockBytes) ||
         write_locked(dir_fd, name + "-shm", kWalWriteLockByte, 1);
}

}  // namespace quorvel::store
