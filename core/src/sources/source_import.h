// Change detection and import of one agent file.
//
// `Scanner` is the state of one source's scan; `Scanner::import` decides as
// cheaply as possible whether a candidate file must be read. An unchanged
// file costs one status read and one store query: its stamp (time, size)
// and the metadata hash are compared with the stored ones. A changed file is
// read once, parsed while its BLAKE3 content hash is computed, derived into
// what the store writes (QuorvelDb::prepare_file) and only then stored with
// its conversations all or nothing (in the scan's batch, when it has one,
// which may commit before the file is read: ScanBatch::before_read). A file
// whose status changes while it is read is refused ("changing source") and
// left for the next scan. Another scan may store the same file meanwhile:
// when what it stored is at least as new, this file's rows are not stored
// over it and the file counts as unchanged. Files are opened below the
// source root without following links; hard-linked files and files over
// 128 MiB are refused.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sources/scan_batch.h"
#include "sources/source_reader.h"
#include "store/db.h"
#include "store/ingest.h"
#include "store/model.h"

namespace quorvel::sources {

inline constexpr const char* kChangingSource = "changing source";

// Lower-case hex BLAKE3 of the compact JSON array [stamp or null, project
// hint or null, index entry or null, source identity text]. Fails for a
// modification time before 1970.
Result<std::string> metadata_hash(const std::optional<FileStamp>& stamp,
                                  const std::optional<std::string>& project_hint,
                                  const store::Metadata* entry, std::string_view identity);

// The external id of a Zstandard session without an id of its own: the name
// of the folder holding the file ("dsh_session" when that is not UTF-8); for
// a file lying directly in the walked folder, `fallback_id` (its stem), so
// that such files do not all share the folder's name.
std::string dsh_folder_id(const std::filesystem::path& relative, std::string_view fallback_id);

struct Scanner {
  store::QuorvelDb& db;
  store::SourceId source;
  std::filesystem::path root;
  int root_fd;  // borrowed; open for the whole scan
  store::ScanReport& report;
  store::SessionMap sessions;
  std::string identity;  // source_identity() of `sessions`
  // Test seam: runs after a file was read, before its stamp is taken again.
  std::function<void()> after_read;
  // The batch a changed file is stored in; without one, each file is stored
  // in a transaction of its own.
  ScanBatch* batch = nullptr;
  // Candidates `import` found absent and unknown to the index (an
  // Antigravity folder without a transcript): nothing of them was read.
  uint64_t absent_files = 0;

  // Imports the file at `relative` below the root when it changed. Counts
  // the outcome in `report`; an error leaves the stored stamp unchanged.
  Status import(const std::filesystem::path& relative, std::string_view fallback_id,
                const std::optional<std::string>& project_hint);

  // Why `import` failed for the file at `relative` with `error`, in the
  // window's terms: a file that changed while it was read; a symbolic link
  // on the way (the link named), a file that is not a regular file, has
  // more than one hard link or is over the size limit, as the checked open
  // refuses them; otherwise the error's words.
  store::ScanProblem skip_cause(const std::filesystem::path& relative, const Error& error) const;
  // The path below the root as text, invalid UTF-8 replaced: how stored
  // rows name it.
  std::string path_text(const std::filesystem::path& relative) const;
  // A problem with the file or folder at `relative` below the root, its
  // path and `detail` as shown (store::ScanProblem::shown): how the report,
  // the source's note and the warnings name it.
  store::ScanProblem problem_at(store::ScanProblem::Reason reason,
                                const std::filesystem::path& relative, std::string variable = "",
                                std::string_view detail = "") const;
};

}  // namespace quorvel::sources
