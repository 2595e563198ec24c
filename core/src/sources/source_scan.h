// sources/: the scanner. The local agents' roots, the walks, the readers of
// their session files (JSONL dialects, Zstandard sessions, copies of their
// databases, index entries), change detection and the batched import into
// the store. Built on store/, redact/ and base/.
//
// Finding each local agent's session files, and the scan run over all of them.
//
// `scan` scans one local source below its root: it reads the session index
// some agents keep in a database of their own (through a private snapshot),
// marks the conversations that index calls deleted or child conversations,
// walks the source's folders for session files and hands every candidate to
// `Scanner::import`, which reads only files that changed. Walks go through
// directory descriptors from the root's descriptor, never follow symbolic
// links, never descend into the folders whose files are left out, and stop
// at each source's depth limit. Problems of one folder or file become
// warnings of the run ("{slug}:walk_error:{message}", "{slug}:skipped_file",
// "{slug}:file_limit_reached"); only an unusable root, index or store fails
// the source. Changed files are stored in batches (scan_batch.h), committed
// at the end of the source; a store that refuses writes (full disk, I/O
// error) or stays locked by another writer past the wait ends the source's
// scan with that error, so the wait is not repeated for every later file. A
// root that is, or is reached through, a symbolic link fails the source with
// the link named and the variable that names the real folder.
//
// Nothing is skipped in silence. Every folder or file not read (a link, a
// file over the size limit, hard-linked or changing while it was read, a
// folder that cannot be listed) is named with its cause in the report's
// `problems` beside its warning. A link is told from its own entry and never
// followed, not even to learn where it leads (a link to a network mount that
// does not answer would hold the scan): a link the walk takes as a file is
// refused by its import ("{slug}:skipped_file"); any other link in a folder
// the walk could descend from may lead to a folder, and warns
// "{slug}:walk_error:{path} is a symbolic link", not the system's error for
// it. When none of a source's sessions folders that exist can be opened
// (Antigravity: `brain` is a link), nothing of it can be read and the
// source fails, a link named with the variable of the agent's folder and,
// when the link leads to a folder of its own name, the value that variable
// takes to reach that folder without the link (the real folder holding it):
// the one place a link is read. Paths in problems and warnings are shown as
// `base::utf8::escape_controls` writes them, so each problem is one line
// whatever the names on disk hold.
//
// An index is read only from a table of its own database (a view or a
// virtual table in its place is refused), for at most `index_read_time` and
// `max_index_rows` rows. A refused index, or one whose read runs out of
// time, fails the source, but only after its files were scanned without the
// index; an index with more rows warns "{slug}:index_limit_reached" and the
// source is scanned without it, successfully.
//
// At most `max_read_files` files that were not found unchanged are read per
// source and scan, and at most `max_visited_files` are looked at; once either
// is reached and another file remains, the source warns "file_limit_reached"
// and ends successfully. Files already stored are unchanged on the next scan,
// so successive scans work through any number of files. Antigravity's
// conversations, one folder each below `brain`, count the same way: one
// found unchanged, or a folder without a transcript that the index does not
// know, counts only as looked at; at most `max_visited_files` entries of
// `brain` are listed, and more warn "file_limit_reached" too.
//
// `scan_local_sources` is the scan run: every enabled local source in
// SourceId order, one scan time for the whole run, each source's scan time
// and error code recorded ("scan_failed", or cleared), one ScanReport whose
// `problems` say why each failed source failed and what each skipped. Each
// scanned source's state also keeps the note of what its scan did not read
// (store::ScanNote: its failure, its skips, and whether it stopped at its
// file limit), cleared when it read everything. A source whose store writes
// were refused records "disk_full" or "storage_error" and warns
// "{slug}:scan_failed:{code}"; the sources after it are not attempted and
// the report's `stopped_by` holds the cause. A store that stayed locked fails
// only that source ("scan_failed"); the run goes on, and its later writes
// (files and statuses) try once without waiting again. While
// the run lasts the write-ahead log is checkpointed rarely; one passive
// checkpoint ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sources/source_paths.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::sources {

struct ScanLimits {
  size_t max_read_files = 5000;
  size_t max_visited_files = 100000;
  // A batch of stored files commits after this many files or this long
  // after it opened, whichever comes first (scan_batch.h).
  size_t batch_files = 100;
  int64_t batch_ms = 250;
  // The open batch commits before a file of this size is read. Reading,
  // parsing and redacting a file takes time in proportion to its size: below
  // 1 MiB it is a small part of a batch's time limit, so a small file read
  // while its batch is open keeps the write lock little longer; above it,
  // the file would hold other writers off for its whole derivation. Files
  // this large are a small share of an agent's files, so the extra commits
  // cost next to nothing.
  uint64_t large_file_bytes = 1u << 20;
  // An agent's index is read for at most this long and this many rows.
  std::chrono::milliseconds index_read_time{10000};
  size_t max_index_rows = 1000000;
};

// While a scan run lasts, a commit checkpoints the write-ahead log only once
// it holds this many pages (64 MiB of 4 KiB pages), which is about where the
// log's size limit has it emptied (store/log_checkpoints.h).
inline constexpr int64_t kScanCheckpointPages = 16384;

// Index databases are copied only up to this size (database and log).
inline constexpr uint64_t kMaxIndexDatabaseBytes = 134217728;

// Scans one local source into `db`, extending `report`. A root that does not
// exist is a success; any other failure to open it, to read its index or to
// write the store is the source's error.
Status scan(store::QuorvelDb& db, store::SourceId source, const std::filesystem::path& root,
            store::ScanReport& report, const ScanLimits& limits = {});

// Runs `scan` for every enabled local source with its root from `paths`.
// Fails only when the sources cannot be listed.
Result<store::ScanReport> scan_local_sources(store::QuorvelDb& db, const SourcePaths& paths,
                                             const ScanLimits& limits = {});

// The project label of an Antigravity `workspace_uris` value: the first
// piece (split at line feeds, blanks and commas) that is not blank, with
// every leading "file://" removed, as `basename_label`.
std::optional<std::string> workspace_project(std::string_view workspace_uris);

}  // namespace quorvel::sources
