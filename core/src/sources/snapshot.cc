/*
 * Takes a consistent read-only copy of a SQLite database that another process may be writing. Each
 * attempt stamps the database and checks its header, refuses an active rollback journal and stamps
 * the write-ahead log if there is one. It then copies both files into a fresh temporary directory,
 * restamps them, checks the journal again and opens the copy. A change seen anywhere fails the
 * attempt with the would-block "changing" error, which snapshot_database retries up to three times
 * with growing pauses. Success and every other error return at once.
 */
#include "sources/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "base/safe_open.h"
#include "sources/source_reader.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;

// Sixteen bytes: the fifteen characters plus their terminating NUL, all compared with the file's
// first sixteen bytes.
constexpr char kSqliteHeader[16] = "SQLite format 3";  // with its NUL
constexpr size_t kCopyBuffer = 1 << 16;
constexpr int kAttempts = 3;
// There is one pause between consecutive attempts, so three attempts need two: 20 ms after the
// first failure and 100 ms after the second.
constexpr int kPauseMs[kAttempts - 1] = {20, 100};

// is_changing recognises the would-block errno, so this is the only failure snapshot_database
// retries.
Error changing_source() { return Error::from_errno(kChangingSqliteSource, EWOULDBLOCK); }

bool is_changing(const Error& e) { return e.errnum() == EAGAIN || e.errnum() == EWOULDBLOCK; }

// `name` below `dir_fd` through the checked open; none when it does not exist.
Result<std::optional<base::UniqueFd>> open_if_present(int dir_fd, const fs::path& name,
                                                      std::optional<uint64_t> limit) {
  auto fd = base::open_checked(dir_fd, name, limit);
  if (fd) return std::optional<base::UniqueFd>(std::move(*fd));
  // Only ENOENT means absent; any other refusal by the checked open stays an error.
  if (fd.error().errnum() == ENOENT) return std::optional<base::UniqueFd>();
  return fail(fd.error());
}

fs::path with_suffix(const fs::path& name, const char* suffix) {
  return fs::path(name.native() + suffix);
}

// Retries interrupted reads; a count below `len` means the file ended early, which is not an error
// here.
Result<size_t> pread_full(int fd, char* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Status check_header(int fd) {
  char header[sizeof kSqliteHeader];
  auto got = pread_full(fd, header, sizeof header, 0);
  if (!got) return fail(got.error());
  // A file shorter than sixteen bytes is refused before any comparison.
  if (*got < sizeof header) return fail("failed to fill whole buffer");
  if (std::memcmp(header, kSqliteHeader, sizeof header) != 0) return fail(kInvalidSqliteHeader);
  return {};
}

// A journal whose first bytes are not all zero belongs to a write in progress.
Status check_rollback_journal(int dir_fd, const fs::path& name, uint64_t limit) {
  auto journal = open_if_present(dir_fd, with_suffix(name, "-journal"), limit);
  if (!journal) return fail(journal.error());
  if (!*journal) return {};
  char head[8];
  ssize_t n;
  do {
    n = ::read((*journal)->get(), head, sizeof head);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(Error::from_errno(errno));
  // Only the bytes actually read are checked, so an empty journal passes, and so does one whose
  // first bytes, up to eight, are all zero.
  for (ssize_t i = 0; i < n; ++i) {
    if (head[i] != 0) return fail(kActiveRollbackJournal);
  }
  return {};
}

// Copies exactly `size` bytes from the start of `src` into the new file `dst`.
Status copy_exact(int src, const fs::path& dst, uint64_t size) {
  base::UniqueFd out(
      ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return fail(Error::from_errno(errno));
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  uint64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBuffer, size - done));
    auto got = pread_full(src, buf.get(), want, done);
    if (!got) return fail(got.error());
    // The source ended before its stamped size, so it shrank during the copy; reporting this as a
    // changing source lets the attempt be retried.
    if (*got < want) return fail(changing_source());
    if (auto s = base::write_all(out.get(), std::string_view(buf.get(), *got)); !s) return s;
    done += *got;
  }
  return {};
}

// The stamp of `name` now, opened afresh; none when it is gone.
Result<std::optional<FileStamp>> restamp(int dir_fd, const fs::path& name) {
  // No size limit is passed here, so a file that grew past the limit still yields a stamp, which
  // then differs from the earlier one.
  auto fd = open_if_present(dir_fd, name, std::nullopt);
  if (!fd) return fail(fd.error());
  if (!*fd) return std::optional<FileStamp>();
  auto stamp = FileStamp::read((*fd)->get());
  if (!stamp) return fail(stamp.error());
  return std::optional<FileStamp>(*stamp);
}

Status unchanged(int dir_fd, const fs::path& name, const std::optional<FileStamp>& before) {
  auto now = restamp(dir_fd, name);
  if (!now) return fail(now.error());
  // Comparing the optionals also catches a file that vanished or appeared, because none against a
  // stamp counts as a change.
  if (*now != before) return fail(changing_source());
  return {};
}

Result<base::sql::Connection> open_copy(const fs::path& copy) {
  auto abs = base::absolute_desktop_path(copy);
  if (!abs) return fail(abs.error());
  auto conn =
      base::sql::Connection::open(abs->string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return fail(conn.error());
  // The copy is outside input: no schema-driven side effects, no writable
  // schema tricks.
  int ignored = 0;
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  return conn;
}

Result<std::optional<DatabaseSnapshot>> attempt(int dir_fd, const fs::path& name, uint64_t limit,
                                                const SnapshotHooks& hooks) {
  auto db = open_if_present(dir_fd, name, limit);
  if (!db) return fail(db.error());
  if (!*db) return std::optional<DatabaseSnapshot>();
  const int db_fd = (*db)->get();
  auto db_stamp = FileStamp::read(db_fd);
  if (!db_stamp) return fail(db_stamp.error());
  if (auto s = check_header(db_fd); !s) return fail(s.error());

  const fs::path shm_name = with_suffix(name, "-shm");
  // The shared-memory file only goes through the checked open, so a refused file there fails the
  // attempt; its descriptor closes at once and the file is never copied.
  if (auto shm = open_if_present(dir_fd, shm_name, limit); !shm) return fail(shm.error());
  if (auto s = check_rollback_journal(dir_fd, name, limit); !s) return fail(s.error());

  const fs::path wal_name = with_suffix(name, "-wal");
  auto wal = open_if_present(dir_fd, wal_name, limit);
  if (!wal) return fail(wal.error());
  std::optional<FileStamp> wal_stamp;
  if (*wal) {
    auto s = FileStamp::read((*wal)->get());
    if (!s) return fail(s.error());
    wal_stamp = *s;
  }
  const uint64_t wal_size = wal_stamp ? wal_stamp->size : 0;
  // Subtracting instead of adding avoids overflowing the sum. With limit 100 and a 60-byte
  // database, a 50-byte log fails because 50 > 40.
  if (db_stamp->size > limit || wal_size > limit - db_stamp->size) return fail(kSnapshotTooLarge);

  auto dir = base::TempDir::create("quorvel-sqlite-");
  if (!dir) return fail(dir.error());
  const fs::path copy = dir->path() / "db.sqlite";
  // The copy uses the sizes stamped before it, so bytes appended meanwhile are left out and are
  // caught by the restamps below.
  if (auto s = copy_exact(db_fd, copy, db_stamp->size); !s) return fail(s.error());
  if (*wal) {
    if (auto s = copy_exact((*wal)->get(), dir->path() / "db.sqlite-wal", wal_size); !s) {
      return fail(s.error());
    }
  }
  if (hooks.after_copy) hooks.after_copy();

  // Both restamps and the second journal check come after the copy, so a write that overlapped it
  // is detected before the copy is opened.
  if (auto s = unchanged(dir_fd, name, *db_stamp); !s) return fail(s.error());
  if (auto s = unchanged(dir_fd, wal_name, wal_stamp); !s) return fail(s.error());
  if (auto s = check_rollback_journal(dir_fd, name, limit); !s) return fail(s.error());

  auto conn = open_copy(copy);
  if (!conn) return fail(conn.error());
  return std::optional<DatabaseSnapshot>(std::in_place, std::move(*dir), std::move(*conn));
}

}  // namespace

Result<std::optional<DatabaseSnapshot>> snapshot_database(int dir_fd, const fs::path& name,
                                                          uint64_t limit,
                                                          const SnapshotHooks& hooks) {
  for (int i = 0;; ++i) {
    auto result = attempt(dir_fd, name, limit, hooks);
    // Returns on success, on any error that is not a changing source, or after the third attempt;
    // kPauseMs is therefore only indexed with 0 and 1.
    if (result || !is_changing(result.error()) || i + 1 == kAttempts) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs[i]));
  }
}

}  // namespace quorvel::sources
