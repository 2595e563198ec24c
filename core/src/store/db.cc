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
#include "store/store_files.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

// Sets an existing file below `dir_fd` to 0600 through a checked descriptor.
Status make_owner_only(int dir_fd, const std::string& name) {
  auto fd = base::open_checked(dir_fd, name, std::nullopt);
  if (!fd) return fail(fd.error());
  if (::fchmod(fd->get(), 0600) != 0) return fail(Error::from_errno(errno));
  return {};
}

// Sets the file checked as `st` to 0600 unless it is so already.
Status keep_owner_only(int dir_fd, const fs::path& path, const struct stat& st) {
  if ((st.st_mode & 07777) == 0600) return {};
  return make_owner_only(dir_fd, path.filename().string());
}

// Creates the database file `path` in its folder `dir_fd` if missing and
// checks what is there: a regular file with one link, mode 0600.
Status prepare_database_file(int dir_fd, const fs::path& path, StoreNamedBy named_by) {
  auto there = check_store_file(dir_fd, path, named_by);
  if (!there) return fail(there.error());
  if (!*there) {
    base::UniqueFd created(::openat(dir_fd, path.filename().c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!created.valid() && errno != EEXIST) return fail(Error::from_errno(errno));
  } else if (auto s = keep_owner_only(dir_fd, path, **there); !s) {
    return s;
  }
  auto now = check_store_file(dir_fd, path, named_by);
  if (!now) return fail(now.error());
  if (!*now) return fail(Error::from_errno(ENOENT));
  return {};
}

// What is checked of the files beside the store.
enum class SideFiles { kCheck, kCheckAndTighten };

// The write-ahead log and shared-memory files hold message text too: when
// they exist they must be plain files like the database itself, and
// (`kCheckAndTighten`) private to this user.
Status check_sidecar_files(int dir_fd, const fs::path& path, SideFiles what) {
  for (const char* suffix : {"-wal", "-shm"}) {
    const fs::path side = path.parent_path() / (path.filename().string() + suffix);
    auto there = check_store_file(dir_fd, side, std::nullopt);
    if (!there) return fail(there.error());
    if (!*there || what == SideFiles::kCheck) continue;
    if (auto s = keep_owner_only(dir_fd, side, **there); !s) return s;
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

namespace {

// The absolute path of the store file `path` and the folder it is in.
struct StorePlace {
  fs::path file;
  fs::path folder;
};

Result<StorePlace> place_of(const fs::path& path) {
  auto abs = base::absolute_desktop_path(path);
  if (!abs) return fail(abs.error());
  fs::path parent = abs->parent_path();
  if (*abs == "/" || parent.empty() || abs->filename().empty()) {
    return fail("missing database directory");
  }
  return StorePlace{std::move(*abs), std::move(parent)};
}

}  // namespace

Result<QuorvelDb> QuorvelDb::open_read_write(const fs::path& path, std::chrono::milliseconds lock_wait,
                                             StoreNamedBy named_by) {
  return open_checked(path, lock_wait, named_by, Opening::kCreateOrUpgrade);
}

Result<QuorvelDb> QuorvelDb::open_current(const fs::path& path) {
  return open_checked(path, kDefaultLockWait, StoreNamedBy::kDataDir, Opening::kOnlyCurrent);
}

Result<QuorvelDb> QuorvelDb::open_checked(const fs::path& path, std::chrono::milliseconds lock_wait,
                                          StoreNamedBy named_by, Opening opening) {
  const bool create = opening == Opening::kCreateOrUpgrade;
  auto place = place_of(path);
  if (!place) return fail(place.error());
  if (create) {
    if (auto s = base::create_private_dirs(place->folder); !s) {
      if (base::is_symbolic_link_refusal(s.error())) return fail(store_folder_refusal(std::move(s.error()), named_by));
      return fail(Error::wrap("failed to create " + place->folder.string(), s.error()));
    }
  }
  auto dir = base::open_directory(place->folder);
  if (!dir) return fail(store_folder_refusal(std::move(dir.error()), named_by));
  const fs::path& file = place->file;
  auto db = [&]() -> Result<QuorvelDb> {
    if (create) {
      if (auto s = prepare_database_file(dir->get(), file, named_by); !s) return fail(s.error());
    } else {
      auto there = check_store_file(dir->get(), file, named_by);
      if (!there) return fail(there.error());
      if (!*there) return fail(Error::from_errno(ENOENT));
    }
    const SideFiles side_files = create ? SideFiles::kCheckAndTighten : SideFiles::kCheck;
    if (auto s = check_sidecar_files(dir->get(), file, side_files); !s) return fail(s.error());
    return connect(dir->get(), file, lock_wait, opening);
  }();
  if (!db) return fail(with_store_reason(std::move(db.error()), dir->get(), file, StoreAccess::kWrite));
  return db;
}

Result<QuorvelDb> QuorvelDb::connect(int dir_fd, const fs::path& file, std::chrono::milliseconds lock_wait,
                                     Opening opening) {
  const bool create = opening == Opening::kCreateOrUpgrade;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  auto conn = base::sql::Connection::open(file.string(), create ? flags | SQLITE_OPEN_CREATE : flags);
  if (!conn) return fail(Error::wrap("failed to open sqlite db at " + file.string(), conn.error()));
  QuorvelDb db(file, std::move(*conn));
  // Every later step already waits for a busy store, all of them together
  // at most one limit.
  db.set_lock_wait(lock_wait);
  db.lock_wait_->attach(db.conn_.raw());
  LockWait::OneWait one_wait(*db.lock_wait_);
  if (!create) {
    // Before any pragma, which would make an empty file a database.
    auto current = db.schema_is_current();
    if (!current) return fail(current.error());
    if (!*current) {
      return fail(Error(kNotCurrentStore)
                      .with_root_cause(file.string() + " is left as it was: it is empty or of an older version, "
                                                       "and nothing is created or upgraded here"));
    }
  }
  if (auto s = db.lock_wait_->retry_while_busy([&] { return configure_connection(db.conn_); }); !s) {
    return fail(s.error());
  }
  auto page_size = db.conn_.query_i64("PRAGMA page_size");
  if (!page_size) return fail(page_size.error());
  db.log_->attach(db.conn_.raw(), *page_size);
  if (auto s = register_rank_function(db.conn_); !s) return fail(s.error());
  if (auto s = check_sidecar_files(dir_fd, file, SideFiles::kCheckAndTighten); !s) return fail(s.error());
  if (auto s = db.init_schema(); !s) return fail(s.error());
  // Only beside a store that opened.
  db.lock_wait_->use_turn_file(dir_fd, file.filename().string() + kTurnFileSuffix);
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
