// The context server's read-only handle on the live store and its reads.
//
// The handle reads the store file in place, in one read transaction that
// starts when it is opened: the write-ahead log lets the desktop application
// and the browser bridge host go on committing meanwhile, and the handle
// keeps seeing the state it started with until it is released.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/safe_open.h"
#include "base/utf8.h"
#include "redact/redact.h"
#include "store/db.h"
#include "store/fts_index.h"
#include "store/fts_rank.h"
#include "store/message_window.h"
#include "store/store_files.h"

namespace quorvel::store {
namespace {

bool is_placeholder_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-';
}

// Drops the part of a placeholder that the window's cut went through.
void repair_cut_placeholder(std::string& text, WindowMode mode) {
  if (mode == WindowMode::kHead) {
    size_t at = text.rfind("[REDACTED:");
    if (at == std::string::npos) return;
    auto rest = std::string_view(text).substr(at + 10);
    if (std::all_of(rest.begin(), rest.end(), is_placeholder_char)) text.resize(at);
    return;
  }
  size_t run = 0;
  while (run < text.size() && is_placeholder_char(text[run])) ++run;
  if (run < text.size() && text[run] == ']') text.erase(0, run + 1);
}


}  // namespace

ByteWindow message_window(uint64_t size, uint64_t budget, bool current, WindowMode mode) {
  const uint64_t window = (budget + 1) * 4 + 128;
  const uint64_t length = current ? std::min(window, size) : size;
  return {mode == WindowMode::kTail ? size - length : 0, length, length < size};
}

Result<std::string> repair_window(std::string text, WindowMode mode, bool cut) {
  if (cut && mode == WindowMode::kTail) {
    size_t drop = 0;
    while (drop < 3 && drop < text.size() &&
           (static_cast<unsigned char>(text[drop]) & 0xC0) == 0x80) {
      ++drop;
    }
    text.erase(0, drop);
  }
  if (cut && mode == WindowMode::kHead) text.resize(text.size() - base::utf8::incomplete_tail(text));
  if (!base::utf8::is_valid(text)) return fail("invalid UTF-8 in stored message");
  if (cut) repair_cut_placeholder(text, mode);
  return text;
}

namespace {

constexpr uint64_t kMessageOverheadChars = 12;
constexpr uint64_t kRelatedSessions = 3;
constexpr int kBusyTimeoutMs = 5000;


struct BlobCloser {
  void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
};

// A checked file: which file it is, and how long it was when checked.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  // The same file, whatever its length now.
  bool operator==(const FileIdentity& o) const { return dev == o.dev && ino == o.ino; }
};

// The identity of the file `path` below its folder `dir_fd` once it has
// passed the checks (no symbolic link, a regular file with one hard link),
// which refuse it in the words of the store (`named_by`: the store file
// itself, else a file beside it); ENOENT when it does not exist.
Result<FileIdentity> checked_identity(int dir_fd, const std::filesystem::path& path,
                                      std::optional<StoreNamedBy> named_by) {
  auto fd = base::open_checked(dir_fd, path.filename(), std::nullopt);
  if (!fd) {
    auto there = check_store_file(dir_fd, path, named_by);
    if (!there) return fail(there.error());
    return fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::from_errno(errno));
  return FileIdentity{st.st_dev, st.st_ino, st.st_size};
}

// Checks the store file and, when present, its log and shared-memory
// index; returns the identity of the store file.
Result<FileIdentity> check_store_files(int dir_fd, const std::filesystem::path& path, StoreNamedBy named_by) {
  auto identity = checked_identity(dir_fd, path, named_by);
  if (!identity) return fail(identity.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    auto side = checked_identity(dir_fd, path.parent_path() / (path.filename().string() + suffix), std::nullopt);
    if (!side && side.error().errnum() != ENOENT) return fail(side.error());
  }
  return identity;
}

// Whether the file `conn` opened is the file that passed the checks: the
// path still names it, and SQLite finds the file it holds still at the path.
Status check_opened_file(base::sql::Connection& conn, int dir_fd, const std::filesystem::path& path,
                         StoreNamedBy named_by, FileIdentity checked) {
  auto now = checked_identity(dir_fd, path, named_by);
  if (!now) return fail(now.error());
  int moved = 1;
  if (sqlite3_file_control(conn.raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
      moved != 0 || *now != checked) {
    return fail(kStoreReplaced);
  }
  return {};
}

// Hardens a connection: a store is outside input to this program, so its
// schema may not run functions with side effects, and the defensive mode
// forbids writable-schema tricks.
void harden(base::sql::Connection& conn) {
  int ignored = 0;
  sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &ignored);
  sqlite3_busy_timeout(conn.raw(), kBusyTimeoutMs);
}

// Starts the read transaction every later read of the handle runs in and
// reads the schema in it; a store written before `upstream_deleted` existed
// gets a temporary view that supplies the column. False: the file has no
// conversations table, so it is no store (an empty file, say).
Result<bool> begin_read(base::sql::Connection& conn) {
  if (auto s = conn.exec("BEGIN"); !s) return fail(s.error());
  auto has_table = conn.query_i64("SELECT EXISTS(SELECT 1 FROM pragma_table_info('conversations'))");
  if (!has_table) return fail(has_table.error());
  if (!*has_table) return false;
  auto has_column = conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('conversations') WHERE name='upstream_deleted')");
  if (!has_column) return fail(has_column.error());
  if (!*has_column) {
    auto s = conn.exec("CREATE TEMP VIEW conversations AS SELECT *,0 AS upstream_deleted FROM main.conversations");
    if (!s) return fail(s.error());
  }
  return true;
}

// Reads one stored redacted message through a byte window sized to the
// budget, repairs what the cut broke, redacts again and clips.
Result<ConversationMessage> read_windowed_message(base::sql::Connection& conn,
                                                  const base::sql::Statement& row, uint64_t budget,
                                                  WindowMode mode) {
  auto rowid = row.column_i64(0);
  if (!rowid) return fail(rowid.error());
  auto seq = row.column_i64(1);
  if (!seq) return fail(seq.error());
  auto role = row.column_text(2);
  if (!role) return fail(role.error());
  auto current = row.column_bool(3);
  if (!current) return fail(current.error());

  sqlite3_blob* raw = nullptr;
  int rc = sqlite3_blob_open(conn.raw(), "main", "messages", "content_redacted", *rowid, 0, &raw);
  std::unique_ptr<sqlite3_blob, BlobCloser> blob(raw);
  if (rc != SQLITE_OK) return fail(fmt::format("cannot open redacted message: {}", rc));
  const auto size = static_cast<uint64_t>(sqlite3_blob_bytes(blob.get()));
  const ByteWindow window = message_window(size, budget, *current, mode);
  std::string bytes(window.length, '\0');
  rc = sqlite3_blob_read(blob.get(), bytes.data(), static_cast<int>(window.length),
                         static_cast<int>(window.offset));
  if (rc != SQLITE_OK) return fail(fmt::format("cannot read redacted message: {}", rc));
  blob.reset();

  auto text = repair_window(std::move(bytes), mode, window.cut);
  if (!text) return fail(text.error());
  ConversationMessage m;
  m.seq = static_cast<uint64_t>(*seq);
  m.role = std::move(*role);
  m.content_redacted = redact::clip_chars(redact::redact(*text), budget + 1,
                                          /*from_tail=*/mode == WindowMode::kTail);
  return m;
}

Result<std::optional<int64_t>> first_user_seq(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(
      "SELECT seq FROM messages WHERE conversation_id=? AND role='user' ORDER BY seq LIMIT 1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<int64_t>();
  auto seq = stmt->column_i64(0);
  if (!seq) return fail(seq.error());
  return std::optional<int64_t>(*seq);
}

}  // namespace

Result<QuorvelDb> QuorvelDb::open_read_only(const std::filesystem::path& path, StoreNamedBy named_by,
                                            const ReadOnlyOpenHooks& hooks) {
  auto abs = base::absolute_desktop_path(path);
  if (!abs) return fail(abs.error());
  std::filesystem::path parent = abs->parent_path();
  if (parent.empty() || *abs == "/") return fail("missing database directory");
  auto dir = base::open_directory(parent);
  if (!dir) return fail(store_folder_refusal(std::move(dir.error()), named_by));
  if (abs->filename().empty()) return fail("missing database name");
  auto db = [&]() -> Result<QuorvelDb> {
    auto checked = check_store_files(dir->get(), *abs, named_by);
    if (!checked) return fail(checked.error());
    // An empty file has no tables, and SQLite would wait for a program that
    // holds it while it makes it a store to learn that.
    if (checked->size == 0) return fail(not_a_store(Error(kNoConversationsTable), *abs));
    if (hooks.before_open) hooks.before_open();

    auto conn = base::sql::Connection::open(abs->string(),
                                            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!conn) return fail(conn.error());
    if (auto s = check_opened_file(*conn, dir->get(), *abs, named_by, *checked); !s) return fail(s.error());
    harden(*conn);
    if (auto s = conn->exec("PRAGMA busy_timeout=5000; PRAGMA temp_store=MEMORY;"); !s) {
      return fail(s.error());
    }
    if (auto s = register_rank_function(*conn); !s) return fail(s.error());
    auto is_store = begin_read(*conn);
    if (!is_store) return fail(is_store.error());
    if (!*is_store) return fail(not_a_store(Error(kNoConversationsTable), *abs));
    if (auto s = conn->exec("PRAGMA query_only=ON;"); !s) return fail(s.error());
    return QuorvelDb(*abs, std::move(*conn));
  }();
  if (!db) {
    // Asked once the connection is closed, which dropped its own locks.
    if (db.error().message() == kNoConversationsTable && another_program_writes(dir->get(), *abs)) {
      return fail(Error(kStoreBeingCreated).with_root_cause(abs->string() + " is being written by another program"));
    }
    return fail(with_store_reason(std::move(db.error()), dir->get(), *abs, StoreAccess::kRead));
  }
  return db;
}

Result<std::vector<ConversationSummary>> QuorvelDb::list_recent_filtered(
    std::string_view exclude_id, std::optional<SourceId> exclude, std::optional<SourceId> keep,
    uint64_t limit) {
  // Nearly every conversation is live, so the live flags are filtered while
  // reading rows in any order (the unary + keeps the per-source live-count
  // index out: walking it, then fetching every row, reads the index on top
  // of the table a plain scan reads).
  std::string sql =
      "SELECT c.id, c.source_id, c.external_id, c.title, c.display_title, c.project_label,\n"
      "                    c.preview_text, c.message_count, c.first_message_at, c.last_message_at,\n"
      "                    c.pinned, c.favorited, c.archived, c.user_note, c.tags_json, c.redacted_total,\n"
      "                    c.partial_warnings_json,\n"
      "                    EXISTS(SELECT 1 FROM memory_cards mc WHERE mc.conversation_id = c.id) AS has_mc,\n"
      "                    NULL, NULL\n"
      "             FROM conversations c\n"
      "             WHERE +c.soft_deleted = 0 AND +c.upstream_deleted = 0 AND c.id != ?1";
  if (keep) sql += " AND c.source_id=?";
  if (exclude) sql += " AND c.source_id != ?";
  sql += " ORDER BY c.last_message_at DESC LIMIT ?";
  auto stmt = conn_.prepare(sql);
  if (!stmt) return fail(stmt.error());
  int i = 1;
  stmt->bind(i++, exclude_id);
  if (keep) stmt->bind(i++, keep->as_str());
  if (exclude) stmt->bind(i++, exclude->as_str());
  stmt->bind(i, static_cast<int64_t>(std::clamp<uint64_t>(limit, 1, 20)));
  return collect_summaries(*stmt);
}

Result<std::vector<SearchCandidate>> QuorvelDb::search_conversations(std::string_view query,
                                                                     std::optional<SourceId> keep,
                                                                     std::optional<SourceId> exclude,
                                                                     uint64_t limit) {
  return search_filtered(query, keep, exclude, std::clamp<uint64_t>(limit, 1, 50), nullptr);
}

Result<std::optional<PackMaterial>> QuorvelDb::read_pack_material(std::string_view id,
                                                                  std::optional<SourceId> client,
                                                                  uint64_t budget) {
  auto summary = get_conversation_summary(id);
  if (!summary) return fail(summary.error());
  if (!*summary) return std::optional<PackMaterial>();
  auto first_user = first_user_seq(conn_, id);
  if (!first_user) return fail(first_user.error());
  auto marked = redaction_upgraded(conn_);
  if (!marked) return fail(marked.error());
  const std::string columns = *marked ? "rowid,seq,role,redaction_version>=5" : "rowid,seq,role,0";

  PackMaterial material;
  ConversationDetail& detail = material.detail;
  detail.summary = std::move(**summary);
  {
    auto stmt = conn_.prepare("SELECT " + columns +
                              " FROM messages WHERE conversation_id=?1 AND seq IS NOT ?2 "
                              "ORDER BY seq DESC LIMIT ?3");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id).bind(2, *first_user).bind(3, static_cast<int64_t>(budget / kMessageOverheadChars + 1));
    uint64_t total = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto m = read_windowed_message(conn_, *stmt, budget, WindowMode::kTail);
      if (!m) return fail(m.error());
      total += base::utf8::count_chars(m->content_redacted) + kMessageOverheadChars;
      detail.messages.push_back(std::move(*m));
      if (total > budget) break;
    }
  }
  if (*first_user) {
    auto stmt = conn_.prepare("SELECT " + columns + " FROM messages WHERE conversation_id=? AND seq=?");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id).bind(2, **first_user);
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (*row) {
      auto m = read_windowed_message(conn_, *stmt, budget, WindowMode::kHead);
      if (!m) return fail(m.error());
      detail.messages.push_back(std::move(*m));
    }
  }
  // Seqs are unique within a conversation, so any sort is stable here.
  std::ranges::sort(detail.messages, {}, &ConversationMessage::seq);
  auto related = list_recent_filtered(id, client, std::nullopt, kRelatedSessions);
  if (!related) return fail(related.error());
  material.related = std::move(*related);
  auto card = get_memory_card(id);
  if (!card) return fail(card.error());
  material.card = std::move(*card);
  return std::optional<PackMaterial>(std::move(material));
}

}  // namespace quorvel::store
