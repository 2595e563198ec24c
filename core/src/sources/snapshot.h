// Private read-only copies of SQLite databases that another program writes.
//
// `snapshot_database` never opens such a database in place. It copies the
// database file and its write-ahead log into a new private (0700) directory
// "quorvel-sqlite-XXXXXX" in the system's temporary folder, proves with file
// stamps taken before and after that neither changed during the copy and
// that no rollback journal was active, and opens the copy read-only, without
// following symbolic links, in defensive mode with the schema untrusted.
// Releasing the snapshot closes the connection and removes the directory.
//
// A copy that finds the source changing ("changing SQLite source", a
// would-block error) is tried again after a short pause, three attempts in
// all. A database file that does not exist gives none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/files.h"
#include "base/sqlite.h"

namespace quorvel::sources {

inline constexpr const char* kChangingSqliteSource = "changing SQLite source";
inline constexpr const char* kInvalidSqliteHeader = "invalid SQLite header";
inline constexpr const char* kActiveRollbackJournal = "active SQLite rollback journal";
inline constexpr const char* kSnapshotTooLarge = "SQLite snapshot exceeds copy limit";

class DatabaseSnapshot {
 public:
  DatabaseSnapshot(base::TempDir dir, base::sql::Connection conn)
      : dir_(std::move(dir)), conn_(std::move(conn)) {}

  base::sql::Connection& conn() { return conn_; }
  // The private directory holding the copy.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  base::TempDir dir_;            // removed after the connection closes
  base::sql::Connection conn_;
};

// Test seam: runs after each attempt's copy, before the stamps are checked.
struct SnapshotHooks {
  std::function<void()> after_copy;
};

// Snapshot of `name` below the directory `dir_fd`; `limit` caps each file
// opened and the database and log together.
Result<std::optional<DatabaseSnapshot>> snapshot_database(int dir_fd,
                                                          const std::filesystem::path& name,
                                                          uint64_t limit,
                                                          const SnapshotHooks& hooks = {});

}  // namespace quorvel::sources
