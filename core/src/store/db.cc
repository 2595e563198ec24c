#include "store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/platform_paths.h"
#include "base/safe_open.h"
#include "base/utf8.h"
#include "store/fts_rank.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUnsafeDatabasePath = "unsafe database path";

bool is_single_regular_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// Sets an existing file below `dir_fd` to 0600 through a checked descriptor.
Status make_owner_only(int dir_fd, const std::string& name) {
  auto fd = sources::open_checked(dir_fd, name, std::nullopt);
  if (!fd) return fail(fd.error());
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::from_errno(errno));
  return {};
}

// Creates the database file if missing and checks what is there: a regular
// file with one link, mode 0600.
Status prepare_database_file(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(Error::from_errno(errno));
    UniqueFd created(::openat(dir_fd, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.valid() && errno != EEXIST) return fail(Error::from_errno(errno));
  } else {
    if (!is_single_regular_file(st)) return fail(kUnsafeDatabasePath);
    if ((st.st_mode & 07777) != 0600) {
      if (auto s = make_owner_only(dir_fd, name); !s) return s;
    }
  }
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(Error::from_errno(errno));
  }
  if (!is_single_regular_file(st)) return fail(kUnsafeDatabasePath);
  return {};
}

// The write-ahead log and shared-memory files hold message text too: when
// they exist they must be plain private files like the database itself.
Status check_sidecar_files(int dir_fd, const std::string& name) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = name + suffix;
    struct stat st;
    if (::fstatat(dir_fd, side.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::from_errno(errno));
    }
    if (!is_single_regular_file(st)) return fail(kUnsafeDatabasePath);
    if ((st.st_mode & 07777) != 0600) {
      if (auto s = make_owner_only(dir_fd, side); !s) return s;
    }
  }
  return {};
}

// Searches over a large store re-read the trigram index; a 64 MiB page
// cache keeps it in memory.
constexpr int64_t kPageCacheKib = 65536;
// About 120 pages: what one statement revisits (the upper levels of the
// trees it walks); measured faster for one search than SQLite's default of
// 2000 KiB, and much faster than 64 MiB.
constexpr int64_t kOneCommandPageCacheKib = 512;

Status set_page_cache_kib(sql::Connection& conn, int64_t kib) {
  return conn.exec(fmt::format("PRAGMA cache_size = -{};", kib));
}

// How long a read-write connection waits for the write lock another
// connection holds before its statement fails with "database is locked". A
// scan holds the lock while it writes one source file's conversations, which
// appear all together or not at all; files of up to 128 MiB are read, and on
// a slow machine the writes of the largest take far longer than a few
// seconds. The window, quorvel-invoke and quorvel-nmh then wait for them and
// succeed. Only a writer stuck inside its transaction keeps others waiting
// this long.
constexpr int kBusyTimeoutMs = 60000;
// How often a waiting connection tries the lock again. A scan commits its
// batches of files one right after another, with only a short pause while it
// reads and derives the next file: a connection that tried every 100 ms, as
// SQLite's own busy timeout does after a few tries, could miss pause after
// pause.
constexpr int kBusyPollMs = 1;

// The busy handler of a read-write connection: SQLite calls it with the
// number of tries so far; true to try again.
int wait_for_lock(void*, int tries) {
  if (tries >= kBusyTimeoutMs / kBusyPollMs) return 0;
  sqlite3_sleep(kBusyPollMs);
  return 1;
}

Status configure_connection(sql::Connection& conn) {
  if (auto s = conn.exec("PRAGMA journal_mode = WAL;"
                         "PRAGMA synchronous = NORMAL;"
                         "PRAGMA foreign_keys = ON;"
                         "PRAGMA journal_size_limit = 67108864;");
      !s) {
    return s;
  }
  if (auto s = set_page_cache_kib(conn, kPageCacheKib); !s) return s;
  int persist = 1;
  int rc = sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (rc != SQLITE_OK) return fail("cannot persist WAL: " + std::to_string(rc));
  return {};
}

}  // namespace

namespace db {

Result<fs::path> default_data_dir() {
  if (auto v = platform::env_utf8("QUORVEL_DATA_DIR")) {
    std::string_view trimmed = utf8::trim(*v);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (auto dir = platform::user_data_dir()) return *dir / "Quorvel";
  if (auto home = platform::home_dir()) return *home / "Quorvel";
  return fail("cannot resolve application data directory");
}

Result<fs::path> default_db_path() {
  auto dir = default_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kDbFileName;
}

}  // namespace db

Result<QuorvelDb> QuorvelDb::open_read_write(const fs::path& path) {
  auto abs = sources::absolute_desktop_path(path);
  if (!abs) return fail(abs.error());
  fs::path parent = abs->parent_path();
  if (*abs == "/" || parent.empty() || abs->filename().empty()) {
    return fail("missing database directory");
  }
  if (auto s = sources::create_private_dirs(parent); !s) {
    return fail(Error::wrap("failed to create " + parent.string(), s.error()));
  }
  auto dir = sources::open_directory(parent);
  if (!dir) return fail(dir.error());
  std::string name = abs->filename().string();
  if (auto s = prepare_database_file(dir->get(), name); !s) return fail(s.error());
  if (auto s = check_sidecar_files(dir->get(), name); !s) return fail(s.error());

  auto conn = sql::Connection::open(abs->string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                       SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                                       SQLITE_OPEN_NOFOLLOW);
  if (!conn) return fail(Error::wrap("failed to open sqlite db at " + abs->string(), conn.error()));
  // Every later step already waits for a busy store.
  sqlite3_busy_handler(conn->raw(), wait_for_lock, nullptr);
  if (auto s = configure_connection(*conn); !s) return fail(s.error());
  if (auto s = db::register_rank_function(*conn); !s) return fail(s.error());
  if (auto s = check_sidecar_files(dir->get(), name); !s) return fail(s.error());

  QuorvelDb db(std::move(*abs), std::move(*conn));
  if (auto s = db.init_schema(); !s) return fail(s.error());
  return db;
}

Status QuorvelDb::use_one_command_cache() {
  return set_page_cache_kib(conn_, kOneCommandPageCacheKib);
}

}  // namespace quorvel
