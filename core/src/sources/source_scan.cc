#include "sources/source_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/safe_open.h"
#include "base/utf8.h"
#include "sources/scan_batch.h"
#include "sources/session_index.h"
#include "sources/snapshot.h"
#include "sources/source_import.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;

constexpr int kDirOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// Session index databases ---------------------------------------------------

struct IndexDatabase {
  const char* file;
  const char* table;
};

std::optional<IndexDatabase> index_database(store::SourceId source) {
  if (source == store::SourceId::kAntigravity) {
    return IndexDatabase{"conversation_summaries.db", "conversation_summaries"};
  }
  if (source == store::SourceId::kWorkbuddy) return IndexDatabase{"workbuddy.db", "sessions"};
  return std::nullopt;
}

// Selects id, title, preview, modified, workspace, deleted flag and parent id.
std::string index_query(store::SourceId source, std::string_view deleted) {
  if (source == store::SourceId::kAntigravity) {
    return fmt::format(
        "SELECT conversation_id,title,preview,last_modified_time,workspace_uris,{0},"
        "COALESCE(parent_conversation_id,'') FROM conversation_summaries\n"
        "                WHERE {0} OR COALESCE(parent_conversation_id,'') != '' OR conversation_id IN\n"
        "                (SELECT conversation_id FROM conversation_summaries ORDER BY "
        "last_modified_time DESC LIMIT 1000)",
        deleted);
  }
  return fmt::format("SELECT id,COALESCE(NULLIF(custom_title,''),title,''),'','','',{},'' FROM sessions",
                     deleted);
}

Result<std::string> text_or_empty(const base::sql::Statement& row, int column) {
  auto v = row.column_opt_text(column);
  if (!v) return fail(v.error());
  return base::utf8::repair(v->value_or(""));
}

// Ends every statement of a connection that runs past a deadline: SQLite
// asks the handler every thousand virtual-machine instructions, and a step
// that runs out of time fails as interrupted.
class ReadDeadline {
 public:
  ReadDeadline(sqlite3* db, std::chrono::milliseconds allowed)
      : db_(db), deadline_(std::chrono::steady_clock::now() + allowed) {
    sqlite3_progress_handler(db_, kInstructions, &ReadDeadline::check, this);
  }
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

  bool expired() const { return expired_; }

 private:
  static constexpr int kInstructions = 1000;
  static int check(void* self) {
    auto* d = static_cast<ReadDeadline*>(self);
    d->expired_ = d->expired_ || std::chrono::steady_clock::now() >= d->deadline_;
    return d->expired_ ? 1 : 0;
  }

  sqlite3* db_;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
};

// What an index database gave the scan. An index that is refused (its table
// a view or a virtual table, or a read that ran out of time) or that holds
// too many rows leaves the map empty: the source is scanned from its files
// alone, as without an index.
struct SessionIndex {
  store::SessionMap sessions;
  std::optional<Error> refused;
  bool over_row_limit = false;
};

// Only a table of the database's own is read: a view or a virtual table in
// its place could compute rows without end.
Result<std::optional<Error>> refuse_unless_table(base::sql::Connection& conn, const IndexDatabase& index) {
  auto kind = conn.prepare("SELECT type FROM pragma_table_list(?) WHERE schema='main'");
  if (!kind) return fail(kind.error());
  kind->bind(1, index.table);
  auto row = kind->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Error>();  // missing: the query below fails on it
  auto type = kind->column_text(0);
  if (!type) return fail(type.error());
  if (*type == "table") return std::optional<Error>();
  return std::optional<Error>(
      Error(fmt::format("{}: {} is a {}, not a table", index.file, index.table, *type)));
}

Status read_index_rows(base::sql::Connection& conn, store::SourceId source,
                       const IndexDatabase& index, const ScanLimits& limits, SessionIndex& out) {
  auto refused = refuse_unless_table(conn, index);
  if (!refused) return fail(refused.error());
  if (*refused) {
    out.refused = std::move(*refused);
    return {};
  }
  auto has_deleted = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?) WHERE name='deleted_at')");
  if (!has_deleted) return fail(has_deleted.error());
  has_deleted->bind(1, index.table);
  if (auto row = has_deleted->step(); !row) return fail(row.error());
  auto deleted_column = has_deleted->column_bool(0);
  if (!deleted_column) return fail(deleted_column.error());

  auto rows = conn.prepare(index_query(source, *deleted_column ? "deleted_at IS NOT NULL" : "0"));
  if (!rows) return fail(rows.error());
  store::SessionMap& sessions = out.sessions;
  for (size_t count = 0;; ++count) {
    auto more = rows->step();
    if (!more) return fail(more.error());
    if (!*more) return {};
    if (count == limits.max_index_rows) {
      out.over_row_limit = true;
      return {};
    }
    auto id = rows->column_text(0);
    if (!id) return fail(id.error());
    store::Metadata m;
    std::string workspace;
    for (auto [column, text_out] : {std::pair{1, &m.title}, {2, &m.preview}, {3, &m.modified},
                                    {4, &workspace}}) {
      auto text = text_or_empty(*rows, column);
      if (!text) return fail(text.error());
      *text_out = std::move(*text);
    }
    auto deleted = rows->column_bool(5);
    if (!deleted) return fail(deleted.error());
    auto parent = rows->column_text(6);
    if (!parent) return fail(parent.error());
    std::string key = base::utf8::repair(*id);
    if (source == store::SourceId::kAntigravity && !valid_cid(key)) continue;
    m.project = workspace_project(workspace);
    m.deleted = *deleted;
    m.subagent = !parent->empty();
    sessions.insert_or_assign(std::move(key), store::Session{std::move(m)});
  }
}

// The session map of `source` from its index below the root; empty for the
// sources without one, when the database does not exist, and when the index
// is refused or over the row limit.
Result<SessionIndex> read_session_index(int root_fd, store::SourceId source,
                                        const ScanLimits& limits) {
  SessionIndex out;
  auto index = index_database(source);
  if (!index) return out;
  auto snapshot = snapshot_database(root_fd, index->file, kMaxIndexDatabaseBytes);
  if (!snapshot) return fail(snapshot.error());
  if (!*snapshot) return out;
  ReadDeadline deadline((*snapshot)->conn().raw(), limits.index_read_time);
  if (auto read = read_index_rows((*snapshot)->conn(), source, *index, limits, out); !read) {
    if (!deadline.expired()) return fail(read.error());
    out.refused = Error::wrap(fmt::format("{}: reading the index took longer than {} ms",
                                          index->file, limits.index_read_time.count()),
                              read.error());
  }
  if (out.refused || out.over_row_limit) out.sessions.clear();
  return out;
}

Status mark_index_deletions(store::QuorvelDb& db, store::SourceId source,
                            const store::SessionMap& sessions) {
  for (const auto& [id, session] : sessions) {
    if (!session.metadata.deleted && !session.metadata.subagent) continue;
    if (auto s = db.mark_upstream_deleted(source, id); !s) return s;
  }
  return {};
}

// Failures --------------------------------------------------------------------

// The refusal of a root that is, or is reached through, a symbolic link, in
// words a user can act on: the link and the variable that names the real
// folder.
Error linked_root(store::SourceId source, const Error& refusal) {
  Error advised = base::advise_on_symbolic_link(
      refusal, fmt::format("agents' folders are read only when reached without links (set {} to "
                           "the real folder)",
                           root_variable(source)));
  return Error(advised.chain().back()).with_errnum(refusal.errnum());
}

// Why a source's scan failed, said so that a store that refused or stayed
// locked reads apart from a source that could not be read.
Error failure_cause(const Error& error) {
  if (storage_failure_code(error)) return Error::wrap("the store refused its writes", error);
  if (store::lock_wait_ran_out(error)) {
    return Error::wrap("another program held the store's write lock too long", error);
  }
  return error;
}

// Warnings --------------------------------------------------------------------

void warn(store::ScanReport& report, store::SourceId source, std::string_view what) {
  report.warnings.push_back(fmt::format("{}:{}", source.as_str(), what));
}

// The scan run's write-ahead log: a commit checkpoints only once the log
// holds `kScanCheckpointPages` (or has grown past its size limit), and one
// checkpoint ends the run, which then goes back to the connection's own
// interval.
class RareCheckpoints {
 public:
  explicit RareCheckpoints(store::QuorvelDb& db) : db_(db), usual_(db.checkpoint_pages()) {
    db_.set_checkpoint_pages(kScanCheckpointPages);
  }
  ~RareCheckpoints() {
    db_.checkpoint_log();
    db_.set_checkpoint_pages(usual_);
  }
  RareCheckpoints(const RareCheckpoints&) = delete;
  RareCheckpoints& operator=(const RareCheckpoints&) = delete;

 private:
  store::QuorvelDb& db_;
  const int64_t usual_;
};

void warn_walk_error(store::ScanReport& report, store::SourceId source, const fs::path& path,
                     int errnum) {
  warn(report, source,
       "walk_error:" + base::utf8::repair(fmt::format("IO error for operation on {}: {}",
                                                      path.native(), std::strerror(errnum))));
}

// Walks -----------------------------------------------------------------------

// Which files of a source a walk takes. Depths count from the walked folder
// (0); a file directly in it is at depth 1.
struct WalkPlan {
  std::vector<const char*> dirs;
  std::string_view extension;
  int max_depth = 0;
  std::vector<std::string_view> left_out;  // folder names whose files are all left out
  // Cursor: only files below `agent-transcripts` at depth 2, and the depth-1
  // folder names the project.
  bool transcripts_only = false;
};

const WalkPlan* walk_plan(store::SourceId source) {
  static const WalkPlan kCodex{{"sessions", "archived_sessions"}, "jsonl", 8, {}};
  static const WalkPlan kClaude{{"projects"}, "jsonl", 6, {"subagents"}};
  static const WalkPlan kCursor{{"projects"}, "jsonl", 5, {"compaction"}, true};
  static const WalkPlan kWorkbuddy{{"projects"}, "jsonl", 4, {"subagents", "tool-results"}};
  static const WalkPlan kDsh{{"sessions"}, "zstd", 4, {}};
  switch (source.value()) {
    case store::SourceId::kCodex: return &kCodex;
    case store::SourceId::kClaudeCode: return &kClaude;
    case store::SourceId::kCursor: return &kCursor;
    case store::SourceId::kWorkbuddy: return &kWorkbuddy;
    case store::SourceId::kDeepseekHarness: return &kDsh;
    default: return nullptr;
  }
}

// The extension of a file name: the text after its last dot; a name whose
// only dot leads it (a hidden file) has none.
std::string_view extension_of(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot + 1);
}

// The external id of a file's records that name none: the file name without
// its extension, or "session" when that is not UTF-8.
std::string fallback_id(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - extension_of(name).size() - 1);
  return base::utf8::is_valid(stem) ? std::string(stem) : std::string("session");
}

struct Candidate {
  fs::path relative;
  std::string fallback_id;
  std::optional<std::string> project_hint;
};

// Depth-first walk of one folder below the root through directory
// descriptors, each folder's entries in listing order.
class Walker {
 public:
  Walker(int root_fd, const WalkPlan& plan, const char* dir) : plan_(plan) {
    base::UniqueFd fd(::openat(root_fd, dir, kDirOpenFlags));
    open_errno_ = fd.valid() ? push(std::move(fd), dir, dir) : errno;
  }

  // The error opening the walked folder itself; 0 when there was none.
  int open_errno() const { return open_errno_; }

  // The next file the plan takes; false when the walk is done. Problems on
  // the way are reported through `warn`.
  template <typename Warn>
  bool next(Candidate* out, Warn&& warn) {
    while (!stack_.empty()) {
      errno = 0;
      dirent* entry = ::readdir(stack_.back().dir.get());
      if (!entry) {
        if (errno != 0) warn(stack_.back().relative, errno);
        stack_.pop_back();
        continue;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const int depth = static_cast<int>(stack_.size());
      if (left_out(depth, name)) continue;
      std::string relative = stack_.back().relative + "/" + std::string(name);
      const bool accepted = takes(depth, name);
      if (depth < plan_.max_depth) {
        auto is_dir = is_directory(*entry);
        if (!is_dir) {
          warn(relative, is_dir.error().errnum());
        } else if (*is_dir) {
          descend(entry->d_name, relative, warn);
        }
      }
      if (!accepted) continue;
      out->relative = relative;
      out->fallback_id = fallback_id(name);
      out->project_hint.reset();
      if (plan_.transcripts_only && base::utf8::is_valid(stack_[1].name)) {
        out->project_hint = stack_[1].name;
      }
      return true;
    }
    return false;
  }

 private:
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  struct Level {
    std::unique_ptr<DIR, DirCloser> dir;
    std::string name;
    std::string relative;
  };

  // Whether nothing at or below this entry is taken.
  bool left_out(int depth, std::string_view name) const {
    for (std::string_view excluded : plan_.left_out) {
      if (name == excluded) return true;
    }
    return plan_.transcripts_only && depth == 2 && name != "agent-transcripts";
  }

  bool takes(int depth, std::string_view name) const {
    if (plan_.transcripts_only && depth < 3) return false;
    return extension_of(name) == plan_.extension;
  }

  Result<bool> is_directory(const dirent& entry) const {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st;
    if (::fstatat(::dirfd(stack_.back().dir.get()), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error::from_errno(errno));
    }
    return S_ISDIR(st.st_mode);
  }

  template <typename Warn>
  void descend(const char* name, const std::string& relative, Warn&& warn) {
    base::UniqueFd fd(::openat(::dirfd(stack_.back().dir.get()), name, kDirOpenFlags));
    int err = fd.valid() ? push(std::move(fd), name, relative) : errno;
    if (err != 0) warn(relative, err);
  }

  // Lists the open folder `fd` next; the system error when it cannot be.
  int push(base::UniqueFd fd, std::string name, std::string relative) {
    DIR* dir = ::fdopendir(fd.get());
    if (!dir) return errno;
    fd.release();
    stack_.push_back(Level{std::unique_ptr<DIR, DirCloser>(dir), std::move(name),
                           std::move(relative)});
    return 0;
  }

  const WalkPlan& plan_;
  std::vector<Level> stack_;
  int open_errno_ = 0;
};

// Imports one candidate file. A file that fails is skipped with a warning,
// unless the store refuses writes: that ends the source.
Status import_candidate(Scanner& scanner, const fs::path& relative, std::string_view fallback_id,
                        const std::optional<std::string>& project_hint) {
  Status imported = scanner.import(relative, fallback_id, project_hint);
  if (auto done = scanner.batch->file_done(imported); !done) return done;
  if (!imported) warn(scanner.report, scanner.source, "skipped_file");
  return {};
}

// Imports the files of the plan's walks, one file from each walk in turn.
Status walk_source(Scanner& scanner, const WalkPlan& plan, const ScanLimits& limits) {
  store::ScanReport& report = scanner.report;
  auto walk_error = [&](const std::string& relative, int errnum) {
    warn_walk_error(report, scanner.source, scanner.root / relative, errnum);
  };
  std::deque<std::unique_ptr<Walker>> walkers;
  for (const char* dir : plan.dirs) {
    auto walker = std::make_unique<Walker>(scanner.root_fd, plan, dir);
    // A source may lack a folder (Codex without `archived_sessions`).
    if (walker->open_errno() == ENOENT) continue;
    if (walker->open_errno() != 0) walk_error(dir, walker->open_errno());
    walkers.push_back(std::move(walker));
  }
  size_t visited = 0, read = 0;
  Candidate file;
  while (!walkers.empty()) {
    if (!walkers.front()->next(&file, walk_error)) {
      walkers.pop_front();
      continue;
    }
    if (visited >= limits.max_visited_files || read >= limits.max_read_files) {
      warn(report, scanner.source, "file_limit_reached");
      return {};
    }
    ++visited;
    const uint64_t unchanged_before = report.skipped_unchanged;
    if (auto s = import_candidate(scanner, file.relative, file.fallback_id, file.project_hint); !s) {
      return s;
    }
    // Files found unchanged cost one status read and one query; every other
    // file counts toward the limit on reads.
    if (report.skipped_unchanged == unchanged_before) ++read;
    walkers.push_back(std::move(walkers.front()));
    walkers.pop_front();
  }
  return {};
}

// Antigravity -----------------------------------------------------------------

// The names of the first `limit` entries of `brain` below the root; none when
// it is absent or not a directory (a symbolic link is not one).
Status list_brain(int root_fd, size_t limit, std::set<std::string, std::less<>>& ids) {
  base::UniqueFd fd(::openat(root_fd, "brain", kDirOpenFlags));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
    return fail(Error::from_errno("open brain", errno));
  }
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return fail(Error::from_errno("list brain", errno));
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
  for (size_t n = 0; n < limit;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(Error::from_errno("list brain", errno));
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ids.insert(base::utf8::repair(name));
    ++n;
  }
  return {};
}

Status scan_antigravity(Scanner& scanner, const ScanLimits& limits) {
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, session] : scanner.sessions) ids.insert(id);
  if (auto s = list_brain(scanner.root_fd, limits.max_brain_entries, ids); !s) return s;
  for (const std::string& id : ids) {
    if (!valid_cid(id)) continue;
    if (auto known = scanner.sessions.find(id); known != scanner.sessions.end()) {
      const store::Metadata& m = known->second.metadata;
      if (m.deleted || m.subagent) continue;
    }
    fs::path transcript = fs::path("brain") / id / ".system_generated" / "logs" / "transcript.jsonl";
    if (auto s = import_candidate(scanner, transcript, id, std::nullopt); !s) return s;
  }
  return {};
}

}  // namespace

std::optional<std::string> workspace_project(std::string_view workspace_uris) {
  size_t start = 0;
  while (start <= workspace_uris.size()) {
    size_t end = workspace_uris.find_first_of("\n ,", start);
    if (end == std::string_view::npos) end = workspace_uris.size();
    std::string_view piece = base::utf8::trim(workspace_uris.substr(start, end - start));
    if (!piece.empty()) {
      while (piece.starts_with("file://")) piece.remove_prefix(7);
      return basename_label(piece);
    }
    start = end + 1;
  }
  return std::nullopt;
}

Status scan(store::QuorvelDb& db, store::SourceId source, const fs::path& root,
            store::ScanReport& report, const ScanLimits& limits) {
  auto root_fd = base::open_directory(root);
  if (!root_fd) {
    if (root_fd.error().errnum() == ENOENT) return {};
    if (base::is_symbolic_link_refusal(root_fd.error())) return fail(linked_root(source, root_fd.error()));
    return fail(root_fd.error());
  }
  auto index = read_session_index(root_fd->get(), source, limits);
  if (!index) return fail(index.error());
  if (index->over_row_limit) warn(report, source, "index_limit_reached");
  if (auto s = mark_index_deletions(db, source, index->sessions); !s) return s;
  std::string identity = source_identity(source, index->sessions);
  const WalkPlan* plan = walk_plan(source);
  if (!plan && source != store::SourceId::kAntigravity) {
    return fail(fmt::format("{} has no local store", source.as_str()));
  }
  ScanBatch batch(db, report, limits.batch_files, limits.batch_ms, limits.large_file_bytes);
  Scanner scanner{db, source, root, root_fd->get(), report, std::move(index->sessions),
                  std::move(identity), {}, &batch};
  Status walked = source == store::SourceId::kAntigravity ? scan_antigravity(scanner, limits)
                                                   : walk_source(scanner, *plan, limits);
  Status committed = batch.finish();
  if (!walked) return walked;
  if (!committed) return committed;
  // A refused index fails the source once its files are in.
  if (index->refused) return fail(std::move(*index->refused));
  return {};
}

Result<store::ScanReport> scan_local_sources(store::QuorvelDb& db, const SourcePaths& paths,
                                             const ScanLimits& limits) {
  auto listed = db.list_sources_filtered();
  if (!listed) return fail(listed.error());
  const int64_t scanned_at = db.clock().now_ms();
  store::ScanReport report;
  // Once a write of the run has waited out another program's lock, the
  // later ones try once without waiting: the lock may be let go before the
  // next source, but a writer stuck inside its transaction must not cost
  // the run one whole wait per source and per status.
  std::optional<store::LockWaitScope> no_more_waiting;
  auto after_write = [&](const Status& written) {
    if (!written && !no_more_waiting && store::lock_wait_ran_out(written.error())) {
      no_more_waiting.emplace(db, std::chrono::milliseconds::zero());
    }
  };
  RareCheckpoints checkpoints(db);
  for (const store::AppSourceInfo& info : *listed) {
    const fs::path* root = paths.root(info.id);
    if (!info.enabled || !root) continue;
    ++report.scanned_sources;
    store::SourceRuntimeStatus status;
    status.last_scan_at = scanned_at;
    Status scanned = scan(db, info.id, *root, report, limits);
    after_write(scanned);
    if (scanned) {
      status.last_error_code.emplace(std::nullopt);
    } else if (auto code = storage_failure_code(scanned.error())) {
      warn(report, info.id, fmt::format("scan_failed:{}", *code));
      status.last_error_code.emplace(std::string(*code));
      report.stopped_by = Error::wrap(
          fmt::format("the store refused the scan of {}", info.id.as_str()), scanned.error());
    } else {
      // A store that stayed locked fails the source, not the run: the lock
      // is another program's and may be let go before the next source.
      warn(report, info.id, "scan_failed");
      status.last_error_code.emplace("scan_failed");
    }
    if (!scanned) report.failures.push_back({info.id, failure_cause(scanned.error())});
    // After a full disk refused a batch, the status still fits: the pages
    // the failed commit wrote to the write-ahead log stay allocated, and the
    // next write reuses them.
    after_write(db.update_source_runtime_status(info.id, status));
    // The sources after it are not attempted while the store refuses writes.
    if (report.stopped_by) break;
  }
  return report;
}

}  // namespace quorvel::sources
