// A SQLite file system for copying a whole database in one pass.
//
// SQLite's online backup reads and writes a database one page at a time:
// two system calls per page, which for a store of a few hundred megabytes
// costs several times what copying the file does. The "quorvel-bulk" VFS
// wraps the default one and gives each main database file a 64 KiB buffer
// that reads ahead and gathers consecutive writes, so the same copy takes
// sixteen times fewer system calls.
//
// What a connection sees is what the default VFS would show it: gathered
// writes are written out before any read, size query, truncation, sync,
// lock change or close (a failure then sticks to the file and is returned
// by every later call), and the read-ahead is dropped at every lock change.
// Read-ahead bytes can only be stale for pages a reader takes from the
// write-ahead log instead, since a checkpoint never writes pages that an
// open read transaction still reads from the database file. Journals, logs
// and the shared-memory index are the default VFS's own files.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace quorvel::sql {

// Registers the VFS on first use (not as the default) and returns its name.
const char* bulk_copy_vfs();

// A "file:" URI for `path` opened through the bulk VFS (SQLITE_OPEN_URI).
std::string bulk_copy_uri(std::string_view path);

// Writes out what `db`'s main database file has gathered; the SQLite
// result code (SQLITE_OK, or the write error).
int bulk_copy_flush(sqlite3* db);

}  // namespace quorvel::sql
