/*
 * Carries out the edit protocol on files owned by other programs. Each target is reached through a
 * folder descriptor opened without following links, and read into a snapshot of its text and
 * identity. The new text goes into an exclusive private temporary file beside the target, which a
 * rename moves into place only when a fresh snapshot still equals the expected one. EditTarget
 * keeps its folder descriptor from first use, so snapshot, private_temp, install, verify and
 * remove all act on one folder; TempFile owns a duplicate of it and unlinks its file on release
 * unless disarmed. commit_pair chains two targets and puts the first back when the second fails.
 */
#include "clients/config_edit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "base/safe_open.h"
#include "base/utf8.h"
#include "sources/source_reader.h"

namespace quorvel::clients::config_edit {
namespace {

namespace fs = std::filesystem;

// Flags for opening one folder level by name under its parent: O_NOFOLLOW makes a symbolic link
// fail instead of being followed, and O_DIRECTORY refuses anything that is not a folder.
constexpr int kFolderFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// The 62 letters and digits that random names are drawn from.
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// How many random names TempFile::create tries; only a name collision moves on to another attempt.
constexpr int kNameAttempts = 64;

// A symbolic link met by a no-follow open is a refusal, not a system fault.
Error refusal_or(Error e) {
  // An error already carrying the unsafe-path message passes through unchanged; ELOOP, which a
  // no-follow open reports on a link, and EMLINK both become that message, and every other error
  // is returned as it came.
  if (e.message() == base::kUnsafeSourcePath) return e;  // already one, with its reason
  if (e.errnum() == ELOOP || e.errnum() == EMLINK) return Error(base::kUnsafeSourcePath);
  return e;
}

// Only ENOENT counts as absent; a permission denial or any other errno stays a failure.
bool is_not_found(const Error& e) { return e.errnum() == ENOENT; }

// `p` without trailing separators ("/" stays "/").
fs::path without_trailing_separators(const fs::path& p) {
  // Works on the native string so "a/b//" becomes "a/b" and filename() then yields "b" rather than
  // the empty name a trailing separator gives; the size check keeps "/" whole.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path parent_or_dot(const fs::path& p) {
  // A bare name such as "config.toml" has an empty parent path, which cannot be opened, so the
  // current folder stands in for it.
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string random_name(std::string_view prefix) {
  // Each of six random bytes picks a character by remainder, e.g. a byte of 200 gives index 200 %
  // 62 = 14, the letter O, so the name is the prefix plus six characters.
  unsigned char bytes[6];
  base::system_random().fill(bytes, sizeof bytes);
  std::string name(prefix);
  for (unsigned char b : bytes) name += kNameAlphabet[b % kNameAlphabet.size()];
  return name;
}

// Opens `dir`, creating it and its missing parents (0700) first. Every
// folder is reached without following a symbolic link.
Result<base::UniqueFd> ensure_folder(const fs::path& dir) {
  // The folder is tried first; only a not-found error leads to creation, and any other failure
  // ends the walk here.
  auto opened = base::open_directory(dir);
  if (opened) return opened;
  if (!is_not_found(opened.error())) return fail(refusal_or(opened.error()));
  // Recursing on the trimmed path's parent means each level is opened under the one above it, so
  // "a/b/" creates "b" inside "a" instead of looking for an empty name.
  fs::path trimmed = without_trailing_separators(dir);
  std::string name = trimmed.filename().native();
  // A root, "." or ".." has no name to create, so the original not-found error is returned.
  if (name.empty() || name == "." || name == "..") return opened;
  auto parent = ensure_folder(parent_or_dot(trimmed));
  if (!parent) return parent;
  // EEXIST is accepted so a folder made by someone else between the failed open and mkdirat is
  // still used; the no-follow open below refuses it if it is a link.
  if (::mkdirat(parent->get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::from_errno(errno));
  }
  // The folder just made or found is opened by name under the held parent, so a link put at that
  // name fails with ELOOP and becomes a refusal.
  base::UniqueFd fd(::openat(parent->get(), name.c_str(), kFolderFlags));
  if (!fd.valid()) return fail(refusal_or(Error::from_errno(errno)));
  return fd;
}

// The whole file, read into one buffer of its expected size (a file that
// grows meanwhile is read to its end all the same).
Result<std::string> read_text(int fd, size_t expected_size) {
  // Reads into a buffer sized from fstat, retrying on EINTR and stopping early at end of file; the
  // buffer is then cut to the bytes actually read.
  std::string text(expected_size, '\0');
  size_t got = 0;
  while (got < expected_size) {
    ssize_t n = ::read(fd, text.data() + got, expected_size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Any error from the tail read fails the whole read, so a partial text is never returned.
  auto rest = base::read_all(fd);
  if (!rest) return fail(rest.error());
  text += *rest;
  return text;
}

Result<Snapshot> snapshot_at(int folder_fd, const std::string& name) {
  // kMaxFileSize is passed as the limit for the opened file; not-found becomes an absent snapshot,
  // matching a missing folder, while every other failure goes through refusal_or.
  auto file = base::open_checked(folder_fd, name, kMaxFileSize);
  if (!file) {
    if (is_not_found(file.error())) return Snapshot();
    return fail(refusal_or(file.error()));
  }
  struct stat st;
  // Size and identity come from the opened descriptor, so they describe the very file that is
  // read, not whatever the name points at later.
  if (::fstat(file->get(), &st) != 0) return fail(Error::from_errno(errno));
  auto text = read_text(file->get(), static_cast<size_t>(st.st_size));
  if (!text) return fail(text.error());
  // Text that is not valid UTF-8 fails instead of giving a snapshot, so no edit goes ahead on it.
  if (!base::utf8::is_valid(*text)) return fail("stream did not contain valid UTF-8");
  FileSnapshot snap;
  snap.text = std::move(*text);
  // The times as the scanner reads them, on every platform.
  const sources::FileStamp stamp = sources::FileStamp::from_stat(st);
  snap.modified_sec = stamp.mtime_sec;
  snap.modified_nsec = stamp.mtime_nsec;
  snap.device = stamp.device;
  snap.inode = stamp.inode;
  snap.changed_sec = stamp.ctime_sec;
  snap.changed_nsec = stamp.ctime_nsec;
  // st_mode is kept whole, type bits included; equality compares all of it, while private_temp
  // later keeps only its owner read and write bits.
  snap.mode = st.st_mode;
  return snap;
}

// Durability of a rename; a file system that cannot sync a folder is no
// reason to report a write that already happened as failed.
void sync_folder(int folder_fd) { (void)::fsync(folder_fd); }

// Places `from` at `to` only when nothing exists there.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__linux__)
  // On Linux RENAME_NOREPLACE fails with EEXIST when the target exists; only EINVAL or ENOSYS,
  // meaning the flag or call is unsupported, fall through to the link route.
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
#elif defined(__APPLE__)
  // On Apple systems RENAME_EXCL plays the same part, and only ENOTSUP falls through.
  if (::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
#endif
  // A link refuses an existing name just the same.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  ::unlinkat(from_dir, from, 0);
  // Reached once linkat has placed the file, which itself fails with EEXIST on a taken name; the
  // unlink of the temporary name is not checked, since the target already holds the content.
  return 0;
}

}  // namespace

// TempFile ------------------------------------------------------------------

TempFile::TempFile(TempFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      armed_(std::exchange(o.armed_, false)) {}

// The file this object still guards is unlinked before the other's is taken over, and the source
// is disarmed, so exactly one object can unlink a given file.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    if (armed_ && folder_.valid()) ::unlinkat(folder_.get(), name_.c_str(), 0);
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

// The armed file is unlinked by name through the held folder descriptor; keep() or a successful
// install clears armed_ so the installed file is never touched.
TempFile::~TempFile() {
  if (armed_ && folder_.valid()) ::unlinkat(folder_.get(), name_.c_str(), 0);
  armed_ = false;
}

Result<TempFile> TempFile::create(int folder_fd, const fs::path& dir, std::string_view prefix,
                                  std::string_view text, const Snapshot& previous) {
  // The folder descriptor is duplicated so the TempFile owns its own copy and stays usable after
  // the EditTarget that lent it is moved or destroyed.
  base::UniqueFd folder(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return fail(Error::from_errno(errno));
  // O_CREAT with O_EXCL and O_NOFOLLOW never opens an existing file or link; an EEXIST collision
  // draws a new name and any other error stops at once.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = random_name(prefix);
    base::UniqueFd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return fail(Error::from_errno(errno));
    }
    fs::path path = dir / name;
    // Building the TempFile before writing means every later failure return destroys it and
    // unlinks the partly written file.
    TempFile temp(std::move(folder), std::move(name), std::move(path));
    if (auto w = base::write_all(fd.get(), text); !w) return fail(w.error());
    // Keeps only the previous owner read and write bits: 0644 becomes 0600, 0400 stays 0400, and
    // with no previous file the mode is 0600.
    mode_t mode = previous ? static_cast<mode_t>(previous->mode & 0600) : 0600;
    if (::fchmod(fd.get(), mode) != 0) return fail(Error::from_errno(errno));
    // The data reaches the disk before the file is returned, so a later rename cannot install
    // content that is not yet stored.
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
    return temp;
  }
  // All attempts met existing names, reported as EEXIST.
  return fail(Error::from_errno(EEXIST));
}

// EditTarget ----------------------------------------------------------------

Result<EditTarget> EditTarget::open(const fs::path& path) {
  // The filename of a path ending in a separator is empty, so "dir/" is refused rather than
  // trimmed.
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return fail(kMissingFilename);
  return EditTarget(path, parent_or_dot(path), std::move(name));
}

// The first successful open is cached and returned on every later call whatever `create` says, so
// each step of one edit works on the same folder.
Result<int> EditTarget::folder(bool create) {
  if (folder_.valid()) return folder_.get();
  if (create) {
    auto fd = ensure_folder(dir_);
    if (!fd) return fail(fd.error());
    folder_ = std::move(*fd);
    return folder_.get();
  }
  // Without creation a missing folder yields -1 rather than an error, which snapshot and remove
  // read as an absent target.
  auto fd = base::open_directory(dir_);
  if (!fd) {
    if (is_not_found(fd.error())) return -1;
    return fail(refusal_or(fd.error()));
  }
  folder_ = std::move(*fd);
  return folder_.get();
}

// -1 from folder(false) means the folder is missing, so the target is reported absent.
Result<Snapshot> EditTarget::snapshot() {
  auto fd = folder(false);
  if (!fd) return fail(fd.error());
  if (*fd < 0) return Snapshot();
  return snapshot_at(*fd, name_);
}

// Missing folders are created because a first install may target a folder that does not exist yet.
Result<TempFile> EditTarget::private_temp(std::string_view text, const Snapshot& previous) {
  auto fd = folder(true);
  if (!fd) return fail(fd.error());
  return TempFile::create(*fd, dir_, kTempPrefix, text, previous);
}

// `temp` is taken by value, so every early return below destroys it and removes its file; the
// fresh snapshot is read through the held folder.
Status EditTarget::install(TempFile temp, const Snapshot& expected) {
  auto current = snapshot();
  if (!current) return fail(current.error());
  // A folder still not open means the snapshot found no folder; that, or any difference from
  // `expected`, is refused as a concurrent edit.
  if (!folder_.valid() || *current != expected) return fail(kConcurrentEdit);
  // A present expected file is replaced by a plain renameat; an absent one goes through
  // rename_no_replace so a file created meanwhile is never overwritten, and that EEXIST is
  // reported as a concurrent edit.
  int rc = expected ? ::renameat(temp.folder_.get(), temp.name_.c_str(), folder_.get(), name_.c_str())
                    : rename_no_replace(temp.folder_.get(), temp.name_.c_str(), folder_.get(),
                                        name_.c_str());
  if (rc != 0) {
    if (!expected && errno == EEXIST) return fail(kConcurrentEdit);
    return fail(Error::from_errno(errno));
  }
  // Disarmed after the rename so release does not unlink the temporary name, which now belongs to
  // the installed file; the folder sync then records the rename.
  temp.keep();
  sync_folder(folder_.get());
  return {};
}

// The same comparison as install without writing, used for a pair member with nothing to write.
Status EditTarget::verify(const Snapshot& expected) {
  auto current = snapshot();
  if (!current) return fail(current.error());
  if (*current != expected) return fail(kConcurrentEdit);
  return {};
}

// A missing folder means there is nothing to remove; a file missing inside an existing folder
// still fails with the unlink's error.
Status EditTarget::remove() {
  auto fd = folder(false);
  if (!fd) return fail(fd.error());
  if (*fd < 0) return {};
  if (::unlinkat(*fd, name_.c_str(), 0) != 0) return fail(Error::from_errno(errno));
  sync_folder(*fd);
  return {};
}

// Operations on paths -----------------------------------------------------

Result<Snapshot> snapshot(const fs::path& target) {
  auto t = EditTarget::open(target);
  if (!t) return fail(t.error());
  return t->snapshot();
}

Status ensure_directory(const fs::path& dir) {
  auto fd = ensure_folder(dir);
  if (!fd) return fail(fd.error());
  return {};
}

Result<std::optional<fs::path>> backup(const Snapshot& previous, const fs::path& backup_dir,
                                       std::string_view prefix) {
  if (!previous) return std::optional<fs::path>();
  auto folder = ensure_folder(backup_dir);
  if (!folder) return fail(folder.error());
  // Backups hold other programs' credentials: their folder is ours alone.
  struct stat st;
  if (::fstat(folder->get(), &st) != 0) return fail(Error::from_errno(errno));
  // Only group and other bits are cleared, e.g. a folder at 0755 becomes 0700; a folder already
  // without them is not touched.
  if ((st.st_mode & 077) != 0 && ::fchmod(folder->get(), st.st_mode & 0700) != 0) {
    return fail(Error::from_errno(errno));
  }
  // The backup is a TempFile named with the caller's prefix, holding the previous text and mode,
  // and is kept so release does not delete it.
  auto temp = TempFile::create(folder->get(), backup_dir, prefix, previous->text, previous);
  if (!temp) return fail(temp.error());
  temp->keep();
  return std::optional<fs::path>(temp->path());
}

// The temporary file's mode follows `expected`, and install refuses if the target no longer
// matches it.
Status replace(const fs::path& target, std::string_view text, const Snapshot& expected) {
  auto t = EditTarget::open(target);
  if (!t) return fail(t.error());
  auto temp = t->private_temp(text, expected);
  if (!temp) return fail(temp.error());
  return t->install(std::move(*temp), expected);
}

// The snapshot taken here is both the mode source and the expectation, so only a change between
// these steps fails the write.
Status atomic_write(const fs::path& target, std::string_view text) {
  auto t = EditTarget::open(target);
  if (!t) return fail(t.error());
  auto snap = t->snapshot();
  if (!snap) return fail(snap.error());
  auto temp = t->private_temp(text, *snap);
  if (!temp) return fail(temp.error());
  return t->install(std::move(*temp), *snap);
}

// Goes through a fresh EditTarget, so reading applies the same link, size and UTF-8 checks as
// editing.
Result<std::optional<std::string>> read_private_text(const fs::path& target) {
  auto snap = snapshot(target);
  if (!snap) return fail(snap.error());
  if (!*snap) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*snap)->text));
}

// The snapshot first tells absent from present, so an absent target, or one whose folder is
// missing, succeeds without touching anything.
Status remove_private_file(const fs::path& target) {
  auto t = EditTarget::open(target);
  if (!t) return fail(t.error());
  auto snap = t->snapshot();
  if (!snap) return fail(snap.error());
  if (!*snap) return {};
  return t->remove();
}

std::string saved_backup_text(const fs::path& backup) {
  return "backup retained at \"" + base::utf8::escape_controls(backup.native(), '"') + '"';
}

// kIoError and any value outside the three enumerators fall through to "io_error".
std::string_view as_str(EditErrorCode code) {
  switch (code) {
    case EditErrorCode::kInvalidToml: return "invalid_toml";
    case EditErrorCode::kInvalidJson: return "invalid_json";
    case EditErrorCode::kIoError: break;
  }
  return "io_error";
}

EditResult<void> with_backup(EditResult<void> outcome, const std::optional<fs::path>& backup) {
  if (outcome || !backup) return outcome;
  EditError e = std::move(outcome.error());
  e.error = Error::wrap(saved_backup_text(*backup), e.error);
  e.saved_backup = backup;
  return std::unexpected(std::move(e));
}

// Pair commit ---------------------------------------------------------------

Status commit_pair(PreparedEdit& a, PreparedEdit& b, PairMode mode,
                   const std::function<void()>& before_second) {
  // Releasing both optional TempFiles unlinks any temporary file not yet installed.
  auto drop_temps = [&] {
    a.temp.reset();
    b.temp.reset();
  };
  // A member needs a write when it must be created (install mode only) or its text or mode would
  // change; in kRemove an absent file stays absent, and an unchanged private file is only
  // verified.
  auto needs_temp = [mode](const PreparedEdit& e) {
    if (!e.expected) return mode == PairMode::kInstall;
    return e.expected->text != e.new_text || !e.expected->mode_is_private();
  };
  // Both temporary files are written before anything is installed, so a write failure leaves both
  // targets untouched.
  for (PreparedEdit* e : {&a, &b}) {
    if (!needs_temp(*e)) continue;
    auto temp = e->target.private_temp(e->new_text, e->expected);
    if (!temp) {
      drop_temps();
      return fail(temp.error());
    }
    e->temp.emplace(std::move(*temp));
  }
  // Checking B now means A is never installed when B would fail its own check anyway.
  if (auto v = b.verify(); !v) {
    drop_temps();
    return v;
  }

  // Installs one edit, or checks it when it has nothing to write.
  auto commit = [](PreparedEdit& e) -> Status {
    if (!e.temp) return e.verify();
    // The TempFile is moved out so install owns it, leaving the optional empty for drop_temps.
    TempFile temp = std::move(*e.temp);
    e.temp.reset();
    return e.target.install(std::move(temp), e.expected);
  };
  // Recorded before commit(a) empties a.temp; it decides below whether A was written and needs
  // rolling back.
  const bool a_writes = a.temp.has_value();
  if (auto r = commit(a); !r) {
    drop_temps();
    return r;
  }
  if (before_second) before_second();
  Status second = commit(b);
  drop_temps();
  // Success, or a failure when A was only verified, needs no rollback.
  if (second || !a_writes) return second;

  // Put A back as it was before, unless someone changed it since.
  auto current = a.target.snapshot();
  if (!current) return fail(current.error());
  // Rolls back only while A still holds the text just installed; other content or absence means
  // someone changed it after the install, and it is left as it is.
  if (!*current || (*current)->text != a.new_text) return fail(kConcurrentRollback);
  if (a.expected) {
    // The old text goes into a temporary file whose mode follows the current file and is installed
    // against that current snapshot.
    auto temp = a.target.private_temp(a.expected->text, *current);
    if (!temp) return fail(temp.error());
    if (auto r = a.target.install(std::move(*temp), *current); !r) return r;
  } else if (auto r = a.target.remove(); !r) {
    return r;
  }
  // The rollback succeeded; B's original failure is what the caller sees.
  return second;
}

// A function-local static, created on first use and shared by every caller in the process.
std::mutex& edit_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace quorvel::clients::config_edit
