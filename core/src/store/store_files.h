// The store file and its folder, as every open of the store checks them.
//
// The store is opened only as a regular file with one hard link, in a
// folder reached from / without symbolic links; its log and shared-memory
// files, when they exist, must be plain files too. A refusal is "unsafe
// database path" with, as its last cause, what stands there instead ("...
// is a folder"). A symbolic link at the store's path or on the way to its
// folder is followed by how to name the real store, which depends on how
// the program was told where it is (`StoreNamedBy`, db.h): `--db` or
// QUORVEL_DATA_DIR. A failure to open the store gets the reason in words
// as its last cause where one is known: a file that is not a Quorvel store,
// or a folder or file this user may not read or write.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "store/db.h"

namespace quorvel::store {

inline constexpr const char* kUnsafeDatabasePath = "unsafe database path";

// What stands at `path` (its file name below the store's folder `dir_fd`),
// not following a link: none when nothing does, else its status when it is
// a regular file with one hard link, else the refusal. `named_by` set: the
// store file itself, whose refusal for a link says how to name the real one;
// unset: a file beside it.
Result<std::optional<struct stat>> check_store_file(int dir_fd, const std::filesystem::path& path,
                                                    std::optional<StoreNamedBy> named_by);

// `e`, the failure to make or open the folder of the store, as a refusal of
// the store: "unsafe database path" in place of the refusal of a path, and
// after a symbolic link on the way, how to name the store elsewhere.
Error store_folder_refusal(Error e, StoreNamedBy named_by);

// What an open of the store needs of its file.
enum class StoreAccess { kRead, kWrite };

// `e`, the failure of opening the store at `path` in its folder `dir_fd`,
// with the reason in words as its last cause when it is one of these: the
// file is not an SQLite database, or this user may not read (`kRead`) or
// write (`kWrite`) the folder or the file. Asked only after a failure: a
// store whose log files exist already may work in a folder this user
// cannot write.
Error with_store_reason(Error e, int dir_fd, const std::filesystem::path& path, StoreAccess access);

// `e` with "{path} is not a Quorvel store" as its last cause.
Error not_a_store(Error e, const std::filesystem::path& path);

// Whether another program holds the write lock of the store `path` in its
// folder `dir_fd`: a write lock on SQLite's lock bytes of the file (a
// writer in rollback mode, or one switching a new store to its write-ahead
// log) or on the writer's byte of its shared-memory index (a writer in WAL
// mode). Only asks, taking no lock. A caller that has the store open must
// close it first: closing a second descriptor on a file drops every lock
// this process holds on it.
bool another_program_writes(int dir_fd, const std::filesystem::path& path);

}  // namespace quorvel::store
