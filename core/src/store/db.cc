#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/platform_paths.h"
#include "base/safe_open.h"
#include "base/utf8.h"
#include "store/fts_rank.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsafeDatabasePath = "unsafe database path";
// Said after the symbolic link met on the way to the store's folder.
constexpr const char* kLinkedFolderAdvice =
    "the store is opened only through folders that are not symbolic links: set "
    "QUORVEL_DATA_DIR to put it elsewhere, naming the real folder";

bool is_single_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The refusal of `path`, which is not a single regular file, saying what it
// is instead.
Error unsafe_database_file(const fs::path& path, const struct stat& st) {
  std::string why = S_ISREG(st.st_mode)
                        ? fmt::format("{} has {} hard links", path.string(), st.st_nlink)
                        : fmt::format("{} is {}", path.string(), base::file_kind(st.st_mode));
  return Error(kUnsafeDatabasePath).with_root_cause(std::move(why));
}

bool refuses_writing(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// Whether `e` is a refusal to write or create a file: the system's, or
// SQLite's when it cannot open, create or write the file or its log.
bool is_write_refusal(const Error& e) {
  switch (e.sqlite_code() & 0xFF) {
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_IOERR:
      return true;
    default:
      return refuses_writing(e.errnum());
  }
}

// Whether this user may not write at `name` below `dir_fd` (the folder
// itself for ".").
bool not_writable(int dir_fd, const char* name, int mode) {
  return ::faccessat(dir_fd, name, mode, AT_EACCESS) != 0 && refuses_writing(errno);
}

// `e`, the failure of opening the store at `path` in the folder `dir_fd`,
// with the reason in words as its last cause when it is one of these: the
// file is not an SQLite database, or this user may not write the folder or
// the file. Asked only after a failure: a store whose log files exist
// already may work in a folder this user cannot write.
Error with_store_reason(Error e, int dir_fd, const fs::path& path) {
  if ((e.sqlite_code() & 0xFF) == SQLITE_NOTADB) {
    return e.with_root_cause(fmt::format("{} is not a Quorvel store", path.string()));
  }
  if (!is_write_refusal(e)) return e;
  if (not_writable(dir_fd, ".", W_OK | X_OK)) {
    return e.with_root_cause(fmt::format("the folder {} is not writable", path.parent_path().string()));
  }
  if (not_writable(dir_fd, path.filename().c_str(), R_OK | W_OK)) {
    return e.with_root_cause(fmt::format("{} is not writable", path.string()));
  }
  return e;
}

// Sets an existing file below `dir_fd` to 0600 through a checked descriptor.
Status make_owner_only(int dir_fd, const std::string& name) {
  auto fd = base::open_checked(dir_fd, name, std::nullopt);
  if (!fd) return fail(fd.error());
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::from_errno(errno));
  return {};
}

// Creates the database file `path` in its folder `dir_fd` if missing and
// checks what is there: a regular file with one link, mode 0600.
Status prepare_database_file(int dir_fd, const fs::path& path) {
  const std::string name = path.filename().string();
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(Error::from_errno(errno));
    base::UniqueFd created(::openat(dir_fd, name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.valid() && errno != EEXIST) return fail(Error::from_errno(errno));
  } else {
    if (!is_single_regular_file(st)) return fail(unsafe_database_file(path, st));
    if ((st.st_mode & 07777) != 0600) {
      if (auto s = make_owner_only(dir_fd, name); !s) return s;
    }
  }
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::from_errno(errno));
  }
  if (!is_single_regular_file(st)) return fail(unsafe_database_file(path, st));
  return {};
}

// The write-ahead log and shared-memory files hold message text too: when
// they exist they must be plain private files like the database itself.
Status check_sidecar_files(int dir_fd, const fs::path& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path.filename().string() + suffix;
    struct stat st;
    if (::fstatat(dir_fd, side.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::from_errno(errno));
    }
    if (!is_single_regular_file(st)) {
      return fail(unsafe_database_file(path.parent_path() / side, st));
    }
    if ((st.st_mode & 07777) != 0600) {
      if (auto s = make_owner_only(dir_fd, side); !s) return s;
    }
  }
  return {};
}

// Searches over a large store re-read the trigram index; a 64 MiB page
// cache keeps it in memory.
constexpr int64_t kPageCacheKib = 65536;
// Room for what one statement revisits (the upper levels of the trees it
// walks), and little more: a process that runs one command reads every
// other page once, so a larger cache, SQLite's default among them, only
// costs it fresh memory for each page it reads.
constexpr int64_t kOneCommandPageCacheKib = 512;

Status set_page_cache_kib(base::sql::Connection& conn, int64_t kib) {
  return conn.exec(fmt::format("PRAGMA cache_size = -{};", kib));
}

Status set_journal_size_limit(base::sql::Connection& conn, int64_t bytes) {
  return conn.exec(fmt::format("PRAGMA journal_size_limit = {};", bytes));
}

Status configure_connection(base::sql::Connection& conn) {
  if (auto s = conn.exec("PRAGMA journal_mode = WAL;"
                         "PRAGMA synchronous = NORMAL;"
                         "PRAGMA foreign_keys = ON;");
      !s) {
    return s;
  }
  if (auto s = set_journal_size_limit(conn, kLogSizeLimit); !s) return s;
  if (auto s = set_page_cache_kib(conn, kPageCacheKib); !s) return s;
  int persist = 1;
  int rc = sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (rc != SQLITE_OK) return fail("cannot persist WAL: " + std::to_string(rc));
  return {};
}

}  // namespace

Result<fs::path> default_data_dir() {
  if (auto v = base::platform::env_utf8("QUORVEL_DATA_DIR")) {
    std::string_view trimmed = base::utf8::trim(*v);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (auto dir = base::platform::user_data_dir()) return *dir / "Quorvel";
  if (auto home = base::platform::home_dir()) return *home / "Quorvel";
  return fail("cannot resolve application data directory");
}

Result<fs::path> default_db_path() {
  auto dir = default_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kDbFileName;
}

Result<QuorvelDb> QuorvelDb::open_read_write(const fs::path& path, std::chrono::milliseconds lock_wait) {
  auto abs = base::absolute_desktop_path(path);
  if (!abs) return fail(abs.error());
  fs::path parent = abs->parent_path();
  if (*abs == "/" || parent.empty() || abs->filename().empty()) {
    return fail("missing database directory");
  }
  if (auto s = base::create_private_dirs(parent); !s) {
    if (base::is_symbolic_link_refusal(s.error())) {
      return fail(base::advise_on_symbolic_link(std::move(s.error()), kLinkedFolderAdvice));
    }
    return fail(Error::wrap("failed to create " + parent.string(), s.error()));
  }
  auto dir = base::open_directory(parent);
  if (!dir) return fail(base::advise_on_symbolic_link(std::move(dir.error()), kLinkedFolderAdvice));
  const fs::path file = *abs;

  // The file, its log, the connection and the schema, in the open folder.
  auto open_in_folder = [&]() -> Result<QuorvelDb> {
    if (auto s = prepare_database_file(dir->get(), file); !s) return fail(s.error());
    if (auto s = check_sidecar_files(dir->get(), file); !s) return fail(s.error());

    auto conn = base::sql::Connection::open(
        file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!conn) return fail(Error::wrap("failed to open sqlite db at " + file.string(), conn.error()));
    QuorvelDb db(std::move(*abs), std::move(*conn));
    // Every later step already waits for a busy store.
    db.set_lock_wait(lock_wait);
    db.lock_wait_->attach(db.conn_.raw());
    if (auto s = configure_connection(db.conn_); !s) return fail(s.error());
    auto page_size = db.conn_.query_i64("PRAGMA page_size");
    if (!page_size) return fail(page_size.error());
    db.log_->attach(db.conn_.raw(), *page_size);
    if (auto s = register_rank_function(db.conn_); !s) return fail(s.error());
    if (auto s = check_sidecar_files(dir->get(), file); !s) return fail(s.error());
    if (auto s = db.init_schema(); !s) return fail(s.error());
    // Only beside a store that opened.
    db.lock_wait_->use_turn_file(dir->get(), file.filename().string() + kTurnFileSuffix);
    return db;
  };
  auto db = open_in_folder();
  if (!db) return fail(with_store_reason(std::move(db.error()), dir->get(), file));
  return db;
}

bool lock_wait_ran_out(const Error& error) { return (error.sqlite_code() & 0xFF) == SQLITE_BUSY; }

void QuorvelDb::set_lock_wait(std::chrono::milliseconds limit) { lock_wait_->set_limit(limit); }

Status QuorvelDb::set_log_size_limit(int64_t bytes) {
  if (auto s = set_journal_size_limit(conn_, bytes); !s) return s;
  log_->set_size_limit(bytes);
  return {};
}

Status QuorvelDb::use_one_command_cache() {
  return set_page_cache_kib(conn_, kOneCommandPageCacheKib);
}

}  // namespace quorvel::store
