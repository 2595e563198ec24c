// clients/: safe editing of other applications' files. MCP client entries in
// the agents' configurations, browser manifests, the start at login. Built
// on sources/ (the agents' folders and file stamps), store/, redact/ and
// base/.
//
// Safe editing of files that belong to other applications.
//
// MCP client configurations, browser manifests and the autostart entry are
// changed only through this protocol: take a snapshot of the target (text
// and identity, or absent), compute the new text, optionally keep a backup
// of the old text in a private backup folder, write the new text into a
// private temporary file beside the target, then compare a second snapshot
// with the first and only when nothing changed move the file into place
// with an atomic rename. A change by anyone else in between fails with
// "concurrent_config_edit" and writes nothing.
//
// Every edit works on a descriptor of the target's folder taken by the
// no-follow walk of `base::open_directory` and held until the rename:
// temporary files are created with openat(O_EXCL|O_NOFOLLOW), the second
// snapshot is taken with openat, the commit is renameat (renameat2 with
// RENAME_NOREPLACE when the target was absent) and the folder is synced.
// Folders created on the way are private (0700). Targets are regular files
// with one hard link of at most 128 MiB, reached without symbolic links;
// anything else is "unsafe source path".
//
// Thread safety: the functions are reentrant; callers that edit other
// applications' files hold `edit_lock()` (taken after the store mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace quorvel::clients::config_edit {

inline constexpr std::string_view kTempPrefix = ".quorvel-tmp-";
inline constexpr uint64_t kMaxFileSize = 134217728;
inline constexpr const char* kConcurrentEdit = "concurrent_config_edit";
inline constexpr const char* kConcurrentRollback = "concurrent_config_edit during rollback";
inline constexpr const char* kMissingFilename = "missing filename";

// What one read of a target saw. Equal snapshots have the same bytes and
// the same device, inode, modification and change times and mode.
struct FileSnapshot {
  std::string text;
  int64_t modified_sec = 0;
  int64_t modified_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changed_sec = 0;
  int64_t changed_nsec = 0;
  uint32_t mode = 0;

  // No permission bit besides owner read and write.
  bool mode_is_private() const { return (mode & 07177) == 0; }
  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// A snapshot, or nullopt when the target (or a folder on its path) is absent.
using Snapshot = std::optional<FileSnapshot>;

// A private temporary file in a held folder. It is removed when released
// unless it was moved into place or kept.
class TempFile {
 public:
  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Creates `prefix` + 6 random letters and digits exclusively in the folder
  // `folder_fd` (whose path is `dir`), writes `text`, sets the mode to
  // `previous`'s mode AND 0600 (0600 without one) and flushes it to disk.
  static Result<TempFile> create(int folder_fd, const std::filesystem::path& dir,
                                 std::string_view prefix, std::string_view text,
                                 const Snapshot& previous);

  const std::filesystem::path& path() const { return path_; }
  // Leaves the file where it is when released.
  void keep() { armed_ = false; }

 private:
  friend class EditTarget;
  TempFile(base::UniqueFd folder, std::string name, std::filesystem::path path)
      : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}

  base::UniqueFd folder_;  // the folder the file lies in (a duplicate of the held one)
  std::string name_;
  std::filesystem::path path_;
  bool armed_ = true;
};

// One target file, with its folder held open from the first look on.
class EditTarget {
 public:
  // Fails with "missing filename" when `path` has no final name.
  static Result<EditTarget> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  // The current snapshot, read through the held folder (which is opened on
  // first use; a missing folder makes the target absent).
  Result<Snapshot> snapshot();
  // A private temporary file beside the target holding `text`, with mode
  // `previous`'s mode AND 0600 (0600 without one), flushed to disk. Missing
  // folders are created.
  Result<TempFile> private_temp(std::string_view text, const Snapshot& previous);
  // Moves `temp` onto the target when the target still matches `expected`:
  // replacing it when both are present and equal, creating it only when both
  // are absent; otherwise "concurrent_config_edit". `temp` is removed on
  // every failure.
  Status install(TempFile temp, const Snapshot& expected);
  // Fails with "concurrent_config_edit" unless the target matches `expected`.
  Status verify(const Snapshot& expected);
  // Removes the target by name through the held folder.
  Status remove();

 private:
  EditTarget(std::filesystem::path path, std::filesystem::path dir, std::string name)
      : path_(std::move(path)), dir_(std::move(dir)), name_(std::move(name)) {}
  Result<int> folder(bool create);

  std::filesystem::path path_;
  std::filesystem::path dir_;
  std::string name_;
  base::UniqueFd folder_;
};

// The operations on paths, each on a target of its own.
Result<Snapshot> snapshot(const std::filesystem::path& target);
// Creates `dir` and its missing parents (0700), refusing symbolic links.
Status ensure_directory(const std::filesystem::path& dir);
// Keeps a copy of `previous` in `backup_dir` named `prefix` + 6 random
// letters and digits; nullopt when there is nothing to keep.
Result<std::optional<std::filesystem::path>> backup(const Snapshot& previous,
                                                    const std::filesystem::path& backup_dir,
                                                    std::string_view prefix);
// Writes `text` beside `target` and installs it against `expected`.
Status replace(const std::filesystem::path& target, std::string_view text, const Snapshot& expected);
// Snapshot, then `replace` against it (the text is written even when unchanged).
Status atomic_write(const std::filesystem::path& target, std::string_view text);
// The target's text, or nullopt when absent.
Result<std::optional<std::string>> read_private_text(const std::filesystem::path& target);
// Removes the target; nothing to do when it is absent.
Status remove_private_file(const std::filesystem::path& target);

// "backup retained at " and the path quoted with escapes.
std::string saved_backup_text(const std::filesystem::path& backup);

// Why an edit of a client configuration failed: the code the interface
// shows, the error with its causes, and the backup kept before the failure.
enum class EditErrorCode { kIoError, kInvalidToml, kInvalidJson };
std::string_view as_str(EditErrorCode code);

struct EditError {
  EditErrorCode code = EditErrorCode::kIoError;
  Error error;
  std::optional<std::filesystem::path> saved_backup;

  static EditError io(Error e) { return {EditErrorCode::kIoError, std::move(e), std::nullopt}; }
};
template <typename T>
using EditResult = std::expected<T, EditError>;

// Adds the backup to a failure: its path as a value and "backup retained
// at ..." as the outermost message. A success, or no backup, is unchanged.
EditResult<void> with_backup(EditResult<void> outcome, const std::optional<std::filesystem::path>& backup);

// One file of a pair commit.
struct PreparedEdit {
  EditTarget target;
  std::string new_text;
  Snapshot expected;
  std::optional<TempFile> temp;

  Status verify() { return target.verify(expected); }
};

enum class PairMode { kInstall, kRemove };

// Commits `a`, then `b`. Nothing is written when `b` changed already; when
// `b` fails after `a` was moved into place, `a` gets its old text back (or
// is removed when it was absent). In kRemove mode an absent file is not
// created; a file whose text and private mode stay as they are is not
// rewritten. `before_second` runs between the two installs (for tests).
Status commit_pair(PreparedEdit& a, PreparedEdit& b, PairMode mode,
                   const std::function<void()>& before_second = nullptr);

// The one lock serialising this process's edits of other applications'
// files. Take it after the store mutex, never before.
std::mutex& edit_lock();

// Taking out what starts a program inside a folder (an installation being
// removed) ---------------------------------------------------------------

// A copy kept of a file before it was changed.
struct KeptCopy {
  std::filesystem::path file;
  std::filesystem::path backup;
  friend bool operator==(const KeptCopy&, const KeptCopy&) = default;
};

// The step a file failed at: reading it (a path the protocol refuses, say),
// making sense of its text, or changing it (or keeping its copy).
enum class Step { kRead, kParse, kChange };

// What taking one entry out did. `taken_out` when the entry started a
// program inside the folder and is gone; `copies`, every backup written,
// also before a failure; `failure`, the file it stopped at (or the backup
// folder it could not write), the step and the error. A file that could
// not be read or parsed is left as it was.
struct Removal {
  struct Failure {
    std::filesystem::path file;
    Step step = Step::kRead;
    Error error;
  };
  bool taken_out = false;
  std::vector<KeptCopy> copies;
  std::optional<Failure> failure;

  // A removal that stopped at `file`.
  static Removal stopped(std::filesystem::path file, Step step, Error error) {
    return Removal{false, {}, Failure{std::move(file), step, std::move(error)}};
  }
};

}  // namespace quorvel::clients::config_edit
