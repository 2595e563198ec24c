/*
 * Decides whether one agent file below a scan root must be imported and, when it must, reads,
 * parses and stores it. A metadata hash over the file's stamp, the project hint, the file's index
 * entry and the source identity is compared with the stored one first, so an unchanged file is
 * never read. A changed file is parsed through a hashing reader and restamped to prove it did not
 * change while it was read. It is then compared again by its content hash and stored with a guard
 * against a concurrent scan. skip_cause turns a failed import into a ScanProblem.
 */
#include "sources/source_import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json.h"
#include "base/safe_open.h"
#include "base/utf8.h"
#include "sources/dsh_zstd.h"
#include "sources/jsonl.h"
#include "sources/session_index.h"

namespace quorvel::sources {

using nlohmann::ordered_json;

namespace {

namespace fs = std::filesystem;

// The identity array (device, inode, change time, link count) makes a file replaced by another of
// the same size and modification time still change the hash.
ordered_json stamp_json(const FileStamp& s) {
  ordered_json modified = ordered_json::object();
  modified["secs_since_epoch"] = static_cast<uint64_t>(s.mtime_sec);
  modified["nanos_since_epoch"] = static_cast<uint64_t>(s.mtime_nsec);
  ordered_json j = ordered_json::object();
  j["size"] = s.size;
  j["modified"] = std::move(modified);
  j["identity"] = ordered_json::array({s.device, s.inode, s.ctime_sec, s.ctime_nsec, s.links});
  return j;
}

}  // namespace

Result<std::string> metadata_hash(const std::optional<FileStamp>& stamp,
                                  const std::optional<std::string>& project_hint,
                                  const store::Metadata* entry, std::string_view identity) {
  // Checked here because stamp_json casts the seconds to an unsigned number.
  if (stamp && stamp->mtime_sec < 0) return fail("modification time before 1970");
  ordered_json parts = ordered_json::array();
  parts.push_back(stamp ? stamp_json(*stamp) : ordered_json(nullptr));
  parts.push_back(project_hint ? ordered_json(*project_hint) : ordered_json(nullptr));
  parts.push_back(entry ? sources::metadata_json(*entry) : ordered_json(nullptr));
  // Pushed even when empty, so the array always has four elements and each position keeps its
  // meaning.
  parts.push_back(std::string(identity));
  return base::blake3_hex(base::json::dump_ordered(parts));
}

std::string dsh_folder_id(const fs::path& relative, std::string_view fallback_id) {
  fs::path folder = relative.parent_path();
  // Counts the folder's components. For "s/a.zst" the parent "s" has one, so the fallback id is
  // used; for "s/t/a.zst" the parent "s/t" has two, giving "t".
  if (std::distance(folder.begin(), folder.end()) <= 1) return std::string(fallback_id);
  std::string name = folder.filename().native();
  return base::utf8::is_valid(name) ? name : "dsh_session";
}

std::string Scanner::path_text(const fs::path& relative) const {
  return base::utf8::repair((root / relative).native());
}

store::ScanProblem Scanner::problem_at(store::ScanProblem::Reason reason, const fs::path& relative,
                                      std::string variable, std::string_view detail) const {
  return store::ScanProblem::shown(reason, (root / relative).native(), std::move(variable), detail);
}

store::ScanProblem Scanner::skip_cause(const fs::path& relative, const Error& error) const {
  using Reason = store::ScanProblem::Reason;
  // Matched by message text, because import raises it as a plain text error.
  if (error.message() == kChangingSource) return problem_at(Reason::kChanged, relative);
  // Each step from the root down as the checked open takes it; the first
  // that is a link is the one named. A relative path with several steps
  // is looked up through the steps before it, none of which is a link.
  fs::path reached;
  for (const fs::path& step : relative) {
    reached /= step;
    struct stat st;
    // A step that cannot be stat-ed ends the walk, and the error's own words are then shown.
    if (::fstatat(root_fd, reached.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
    if (S_ISLNK(st.st_mode)) return problem_at(Reason::kLinked, reached);
    // Steps before the last only have to be non-links. The kind, link-count and size checks apply
    // to the file itself, in that order.
    if (reached != relative) continue;
    if (!S_ISREG(st.st_mode)) return problem_at(Reason::kNotAFile, relative);
    if (st.st_nlink != 1) return problem_at(Reason::kHardLinks, relative);
    if (static_cast<uint64_t>(st.st_size) > kMaxSourceFileBytes) {
      return problem_at(Reason::kTooLarge, relative, "",
                        fmt::format("{} MiB", kMaxSourceFileBytes >> 20));
    }
  }
  return problem_at(Reason::kError, relative, "", error.full());
}

Status Scanner::import(const fs::path& relative, std::string_view fallback_id,
                       const std::optional<std::string>& project_hint) {
  const std::string source_path = path_text(relative);
  auto session = sessions.find(fallback_id);
  // The index entry, found by the fallback id, feeds the metadata hash and decides whether an
  // absent file is skipped.
  const store::Metadata* entry = session == sessions.end() ? nullptr : &session->second.metadata;

  std::optional<base::UniqueFd> fd;
  if (auto opened = base::open_checked(root_fd, relative, kMaxSourceFileBytes)) {
    fd = std::move(*opened);
  } else if (opened.error().errnum() != ENOENT) {
    return fail(opened.error());
  } else if (!entry) {
    ++absent_files;  // absent and unknown to the index: nothing to do
    return {};
  }

  std::optional<FileStamp> before;
  if (fd) {
    auto s = FileStamp::read(fd->get());
    if (!s) return fail(s.error());
    before = *s;
  }
  auto meta_hash = metadata_hash(before, project_hint, entry, identity);
  if (!meta_hash) return fail(meta_hash.error());
  const int64_t mtime_ms = before ? before->mtime_ms() : 0;
  const int64_t size = before ? static_cast<int64_t>(before->size) : 0;

  // Only the stamp and the metadata hash are compared, so an unchanged file costs no read.
  auto unchanged = db.file_stamp_matches(source, source_path, mtime_ms, size, *meta_hash);
  if (!unchanged) return fail(unchanged.error());
  if (*unchanged) {
    ++report.skipped_unchanged;
    return {};
  }

  // Another scan may store this file while it is read here; storing it
  // compares what the store holds then with this.
  auto stored_before = db.stored_file_stamp(source, source_path);
  if (!stored_before) return fail(stored_before.error());
  if (batch) {
    // The batch is told the file's size before any byte is read.
    if (auto s = batch->before_read(static_cast<uint64_t>(size)); !s) return s;
  }
  // Parse while hashing; the reader hashes exactly the bytes it hands out.
  std::optional<DigestReader> reader;
  if (fd) reader.emplace(fd->get());
  std::vector<store::IngestConversation> conversations;
  if (source == store::SourceId::kDeepseekHarness) {
    if (reader) {
      auto parsed = parse_dsh_zstd_file(*reader, source_path, dsh_folder_id(relative, fallback_id),
                                        mtime_ms, size);
      if (!parsed) return fail(parsed.error());
      // A Zstandard parse that yields none adds no conversation, and without a descriptor this
      // source yields none at all.
      if (*parsed) conversations.push_back(std::move(**parsed));
    }
  } else {
    auto parsed = parse_jsonl(reader ? &*reader : nullptr, source, source_path, fallback_id,
                              mtime_ms, size, sessions);
    if (!parsed) return fail(parsed.error());
    conversations = std::move(*parsed);
  }
  if (project_hint) {
    for (auto& c : conversations) c.project_label = *project_hint;
  }
  // A file that was not opened gets the hash of the empty text.
  std::string content_hash = base::blake3_hex("");
  if (reader) {
    // Finishing only after parsing means the hash covers exactly the bytes the parser consumed.
    auto hash = reader->finish();
    if (!hash) return fail(hash.error());
    content_hash = std::move(*hash);
  }

  if (after_read) after_read();
  if (fd) {
    auto after = FileStamp::read(fd->get());
    if (!after) return fail(after.error());
    // Both stamps come from the same descriptor. A difference means the bytes read may mix two
    // versions of the file, so it is left for the next scan.
    if (*after != *before) return fail(kChangingSource);
  }

  store::SourceFileStamp stamp{source, source_path, mtime_ms, size, std::move(content_hash),
                               std::move(*meta_hash)};
  // A file whose time changed but whose content hash and metadata match the stored ones is still
  // skipped here.
  auto same = db.file_matches(stamp);
  if (!same) return fail(same.error());
  if (*same) {
    ++report.skipped_unchanged;
    return {};
  }
  // Everything stored is derived first; the batch's transaction, when not
  // open yet, is begun only for the writes.
  auto prepared = db.prepare_file(std::move(stamp), std::move(conversations), sessions);
  if (!prepared) return fail(prepared.error());
  prepared->expect_stored(std::move(*stored_before));
  if (batch) {
    if (auto s = batch->open(); !s) return s;
  }
  // Counted now, before the prepared file is moved into store_file.
  const size_t imported = prepared->conversation_count();
  auto stored = db.store_file(std::move(*prepared));
  if (!stored) return fail(stored.error());
  if (!*stored) {
    // Another scan stored a newer state of the file meanwhile.
    ++report.skipped_unchanged;
    return {};
  }
  report.added_or_updated += imported;
  return {};
}

}  // namespace quorvel::sources
