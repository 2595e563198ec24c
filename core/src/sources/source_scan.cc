#include "sources/source_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <deque>
#include <expected>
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

using Reason = store::ScanProblem::Reason;

// Why a source's scan failed: the error, and the problem in the window's
// terms when the scan knows it so (a linked agent folder, a sessions folder
// it could not open); any other error is its own words.
struct SourceFailure {
  SourceFailure(Error e) : error(std::move(e)) {}  // NOLINT: every error fails a source
  SourceFailure(store::ScanProblem p)  // NOLINT
      : error(p.words()), problem(std::move(p)) {}

  Error error;
  std::optional<store::ScanProblem> problem;
};
using SourceStatus = std::expected<void, SourceFailure>;

// The link a refusal of `base::open_directory` names as its last cause
// ("<link> is a symbolic link").
std::string_view refused_link(const Error& refusal) {
  constexpr std::string_view kIsLink = " is a symbolic link";
  std::string_view last = refusal.chain().back();
  if (last.ends_with(kIsLink)) last.remove_suffix(kIsLink.size());
  return last;
}

// A root that is, or is reached through, a symbolic link: the link and the
// variable that names the real folder.
store::ScanProblem linked_agent_folder(store::SourceId source, const Error& refusal) {
  return store::ScanProblem::shown(Reason::kLinkedAgentFolder, refused_link(refusal),
                                   root_variable(source), "");
}

// The value of the agent's variable that has the scan reach the sessions
// folder `dir`, a link below the root, without the link: the real folder
// holding what the link leads to, when that is a folder named `dir` too.
// Empty when it leads to a folder of another name or to nothing, and when
// the value would not show as it is (escape_controls). Only names are read.
std::string real_holder_of(const Scanner& scanner, const char* dir) {
  std::error_code ec;
  const fs::path target = fs::canonical(scanner.root / dir, ec);
  if (ec || target.filename() != dir || !fs::is_directory(target, ec)) return "";
  const std::string holder = target.parent_path().native();
  return base::utf8::escape_controls(holder) == holder ? holder : "";
}

// A folder holding the sessions that could not be opened: a link, with the
// variable that names the agent's folder and, when the link's target says
// it, the value to set it to; or the system's words.
store::ScanProblem refused_sessions_folder(const Scanner& scanner, const char* dir, int errnum) {
  if (errnum == ELOOP) {
    return scanner.problem_at(Reason::kLinkedSessionsFolder, dir, root_variable(scanner.source),
                              real_holder_of(scanner, dir));
  }
  return scanner.problem_at(Reason::kError, dir, "", std::strerror(errnum));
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

// The error of a refused open of the folder `name` below `parent_fd`: ELOOP
// when a symbolic link stands there (a no-follow open of a folder says "Not
// a directory" of a link to a folder), else `err`.
int folder_open_error(int parent_fd, const char* name, int err) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// Warnings --------------------------------------------------------------------

constexpr std::string_view kFileLimitReached = "file_limit_reached";

void warn(store::ScanReport& report, store::SourceId source, std::string_view what) {
  report.warnings.push_back(fmt::format("{}:{}", source.as_str(), what));
}

// Whether the report warns `what` of `source` from its `first` warning on.
bool warned(const store::ScanReport& report, size_t first, store::SourceId source,
            std::string_view what) {
  const std::string warning = fmt::format("{}:{}", source.as_str(), what);
  return std::find(report.warnings.begin() + static_cast<ptrdiff_t>(first), report.warnings.end(),
                   warning) != report.warnings.end();
}

void note_skip(store::ScanReport& report, store::SourceId source, store::ScanProblem problem) {
  report.problems.push_back({source, false, std::move(problem)});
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

// A folder the walk could not enter: a warning, and a skip named with its
// cause. A link is said as one, not by the system's error for it.
void skip_folder(const Scanner& scanner, const fs::path& relative, int errnum) {
  if (errnum == ELOOP) {
    store::ScanProblem problem = scanner.problem_at(Reason::kLinked, relative);
    warn(scanner.report, scanner.source, "walk_error:" + problem.path + " is a symbolic link");
    note_skip(scanner.report, scanner.source, std::move(problem));
    return;
  }
  store::ScanProblem problem = scanner.problem_at(Reason::kError, relative, "", std::strerror(errnum));
  warn(scanner.report, scanner.source,
       fmt::format("walk_error:IO error for operation on {}: {}", problem.path, problem.detail));
  note_skip(scanner.report, scanner.source, std::move(problem));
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
    open_errno_ = fd.valid() ? push(std::move(fd), dir, dir) : folder_open_error(root_fd, dir, errno);
  }

  // The error opening the walked folder itself (ELOOP for a link); 0 when
  // there was none.
  int open_errno() const { return open_errno_; }

  // The next file the plan takes; false when the walk is done. Problems on
  // the way, and folders not entered because they are links, are reported
  // through `warn` (ELOOP for a link).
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
        auto kind = kind_of(*entry);
        if (!kind) {
          warn(relative, kind.error().errnum());
        } else if (*kind == Kind::kFolder) {
          descend(entry->d_name, relative, warn);
        } else if (*kind == Kind::kLink && !accepted) {
          // It may lead to a folder the walk would enter. A taken file that
          // is a link is refused by its import.
          warn(relative, ELOOP);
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

  enum class Kind { kFolder, kLink, kOther };

  // The entry's own kind, from its listing or, where the file system does
  // not say, from its own status. A link is never followed: what it points
  // to may be a network mount that does not answer, so whether it leads to
  // a folder, a file or nothing stays unknown.
  Result<Kind> kind_of(const dirent& entry) const {
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(stack_.back().dir.get()), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(Error::from_errno(errno));
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) return Kind::kFolder;
    return type == DT_LNK ? Kind::kLink : Kind::kOther;
  }

  template <typename Warn>
  void descend(const char* name, const std::string& relative, Warn&& warn) {
    const int parent = ::dirfd(stack_.back().dir.get());
    base::UniqueFd fd(::openat(parent, name, kDirOpenFlags));
    int err = fd.valid() ? push(std::move(fd), name, relative) : folder_open_error(parent, name, errno);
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

// Imports one candidate file. A file that fails is skipped with a warning
// and named with its cause, unless the store refuses writes: that ends the
// source.
Status import_candidate(Scanner& scanner, const Candidate& file) {
  Status imported = scanner.import(file.relative, file.fallback_id, file.project_hint);
  if (auto done = scanner.batch->file_done(imported); !done) return done;
  if (!imported) {
    warn(scanner.report, scanner.source, "skipped_file");
    note_skip(scanner.report, scanner.source, scanner.skip_cause(file.relative, imported.error()));
  }
  return {};
}

// How much of a source one scan takes on: at most `max_visited_files`
// candidates, of which at most `max_read_files` not found unchanged. Files
// found unchanged cost one status read and one query, and a candidate with
// nothing there costs one failed open: they count only as visited. Every
// other file, read or refused, counts toward the limit on reads.
class FileBudget {
 public:
  explicit FileBudget(const ScanLimits& limits) : limits_(limits) {}

  // Whether a limit is reached, so that the source's scan ends before
  // another candidate; when it is, the scan warns "file_limit_reached".
  bool reached(Scanner& scanner) const {
    if (visited_ < limits_.max_visited_files && read_ < limits_.max_read_files) return false;
    warn(scanner.report, scanner.source, kFileLimitReached);
    return true;
  }

  // Imports the candidate and counts it.
  Status import(Scanner& scanner, const Candidate& file) {
    const uint64_t unread_before = scanner.report.skipped_unchanged + scanner.absent_files;
    if (auto s = import_candidate(scanner, file); !s) return s;
    ++visited_;
    if (scanner.report.skipped_unchanged + scanner.absent_files == unread_before) ++read_;
    return {};
  }

 private:
  const ScanLimits& limits_;
  size_t visited_ = 0;
  size_t read_ = 0;
};

// Imports the files of the plan's walks, one file from each walk in turn. A
// walked folder that cannot be opened is skipped while another one can be;
// when none of those present can, nothing of the source can be read and its
// scan fails with the first.
SourceStatus walk_source(Scanner& scanner, const WalkPlan& plan, const ScanLimits& limits) {
  auto walk_error = [&](const std::string& relative, int errnum) {
    skip_folder(scanner, relative, errnum);
  };
  std::deque<std::unique_ptr<Walker>> walkers;
  std::vector<std::pair<const char*, int>> refused;
  for (const char* dir : plan.dirs) {
    auto walker = std::make_unique<Walker>(scanner.root_fd, plan, dir);
    // A source may lack a folder (Codex without `archived_sessions`).
    if (walker->open_errno() == ENOENT) continue;
    if (walker->open_errno() != 0) {
      refused.emplace_back(dir, walker->open_errno());
    } else {
      walkers.push_back(std::move(walker));
    }
  }
  if (walkers.empty() && !refused.empty()) {
    return std::unexpected(refused_sessions_folder(scanner, refused[0].first, refused[0].second));
  }
  for (const auto& [dir, errnum] : refused) walk_error(dir, errnum);
  FileBudget budget(limits);
  Candidate file;
  while (!walkers.empty()) {
    if (!walkers.front()->next(&file, walk_error)) {
      walkers.pop_front();
      continue;
    }
    if (budget.reached(scanner)) return {};
    if (auto s = budget.import(scanner, file); !s) return s;
    walkers.push_back(std::move(walkers.front()));
    walkers.pop_front();
  }
  return {};
}

// Antigravity -----------------------------------------------------------------

// Adds the names of the first `limit` entries of `brain` below the root to
// `ids`; none when it is absent or not a directory. True when entries were
// left unlisted. A symbolic link there fails the source: every transcript is
// below it.
std::expected<bool, SourceFailure> list_brain(const Scanner& scanner, size_t limit,
                                              std::set<std::string, std::less<>>& ids) {
  base::UniqueFd fd(::openat(scanner.root_fd, "brain", kDirOpenFlags));
  if (!fd.valid()) {
    const int err = folder_open_error(scanner.root_fd, "brain", errno);
    if (err == ELOOP) return std::unexpected(refused_sessions_folder(scanner, "brain", err));
    if (err == ENOENT || err == ENOTDIR) return false;
    return fail(Error::from_errno("open brain", err));
  }
  DIR* raw = ::fdopendir(fd.get());
  if (!raw) return fail(Error::from_errno("list brain", errno));
  fd.release();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
  for (size_t n = 0;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(Error::from_errno("list brain", errno));
      return false;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (n == limit) return true;
    ids.insert(base::utf8::repair(name));
    ++n;
  }
}

// The conversations of the index and of `brain`, under the walks' limits:
// as many `brain` entries are looked at as the walks may visit files, and
// the transcripts count as the walks' files do, so that successive scans
// work through any number of conversations.
SourceStatus scan_antigravity(Scanner& scanner, const ScanLimits& limits) {
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, session] : scanner.sessions) ids.insert(id);
  auto unlisted = list_brain(scanner, limits.max_visited_files, ids);
  if (!unlisted) return std::unexpected(std::move(unlisted.error()));
  FileBudget budget(limits);
  for (const std::string& id : ids) {
    if (!valid_cid(id)) continue;
    if (auto known = scanner.sessions.find(id); known != scanner.sessions.end()) {
      const store::Metadata& m = known->second.metadata;
      if (m.deleted || m.subagent) continue;
    }
    if (budget.reached(scanner)) return {};
    const Candidate transcript{
        fs::path("brain") / id / ".system_generated" / "logs" / "transcript.jsonl", id, std::nullopt};
    if (auto s = budget.import(scanner, transcript); !s) return s;
  }
  if (*unlisted) warn(scanner.report, scanner.source, kFileLimitReached);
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

namespace {

SourceStatus scan_source(store::QuorvelDb& db, store::SourceId source, const fs::path& root,
                         store::ScanReport& report, const ScanLimits& limits) {
  auto root_fd = base::open_directory(root);
  if (!root_fd) {
    if (root_fd.error().errnum() == ENOENT) return {};
    if (base::is_symbolic_link_refusal(root_fd.error())) {
      return std::unexpected(linked_agent_folder(source, root_fd.error()));
    }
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
  SourceStatus walked = source == store::SourceId::kAntigravity ? scan_antigravity(scanner, limits)
                                                         : walk_source(scanner, *plan, limits);
  Status committed = batch.finish();
  if (!walked) return walked;
  if (!committed) return committed;
  // A refused index fails the source once its files are in.
  if (index->refused) return fail(std::move(*index->refused));
  return {};
}

// Where a source's scan begins in the run's report.
struct ReportMark {
  size_t problems = 0;
  size_t warnings = 0;
};

// The note of a source's scan: the failure and the skips among the
// problems the report holds from the mark on, and whether it stopped at its
// limit on files.
std::optional<store::ScanNote> scan_note(const store::ScanReport& report, store::SourceId source,
                                         ReportMark first, int64_t scanned_at) {
  store::ScanNote note;
  note.scanned_at = scanned_at;
  note.file_limit_reached = warned(report, first.warnings, source, kFileLimitReached);
  for (size_t i = first.problems; i < report.problems.size(); ++i) {
    const store::SourceScanProblem& p = report.problems[i];
    if (p.failed) {
      note.failure = p.problem;
      continue;
    }
    if (note.skipped.size() < store::ScanNote::kNotedSkips) note.skipped.push_back(p.problem);
    ++note.skipped_count;
  }
  if (note.empty()) return std::nullopt;
  return note;
}

}  // namespace

Status scan(store::QuorvelDb& db, store::SourceId source, const fs::path& root,
            store::ScanReport& report, const ScanLimits& limits) {
  SourceStatus scanned = scan_source(db, source, root, report, limits);
  if (!scanned) return fail(std::move(scanned.error().error));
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
  auto after_failed_write = [&](const Error& error) {
    if (!no_more_waiting && store::lock_wait_ran_out(error)) {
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
    const ReportMark first{report.problems.size(), report.warnings.size()};
    SourceStatus scanned = scan_source(db, info.id, *root, report, limits);
    if (scanned) {
      status.last_error_code.emplace(std::nullopt);
    } else {
      const Error& error = scanned.error().error;
      after_failed_write(error);
      if (auto code = storage_failure_code(error)) {
        warn(report, info.id, fmt::format("scan_failed:{}", *code));
        status.last_error_code.emplace(std::string(*code));
        report.stopped_by =
            Error::wrap(fmt::format("the store refused the scan of {}", info.id.as_str()), error);
      } else {
        // A store that stayed locked fails the source, not the run: the
        // lock is another program's and may be let go before the next
        // source.
        warn(report, info.id, "scan_failed");
        status.last_error_code.emplace("scan_failed");
      }
      report.problems.push_back(
          {info.id, true,
           scanned.error().problem.value_or(
               store::ScanProblem::shown(Reason::kError, "", "", failure_cause(error).full()))});
    }
    status.last_scan_note.emplace(scan_note(report, info.id, first, scanned_at));
    // After a full disk refused a batch, the status still fits: the pages
    // the failed commit wrote to the write-ahead log stay allocated, and the
    // next write reuses them.
    if (Status written = db.update_source_runtime_status(info.id, status); !written) {
      after_failed_write(written.error());
    }
    // The sources after it are not attempted while the store refuses writes.
    if (report.stopped_by) break;
  }
  return report;
}

}  // namespace quorvel::sources
