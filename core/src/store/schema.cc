// Creating and upgrading the store's schema.
//
// Opening a store first checks, with reads alone, whether it is already
// current: every table and index present, the added columns there, the
// one-time steps marked done and the source rows as seeded. Only a store that
// is not current is brought up to date, in one immediate transaction. So a
// current store is opened without taking the write lock and without writing
// (a short-lived process then leaves nothing in the log to checkpoint, and
// does not wait while a scan writes).
#include <fmt/format.h>

#include "base/json.h"
#include "base/pattern.h"
#include "store/db.h"
#include "store/fts_index.h"

namespace quorvel::store {
namespace {

constexpr const char* kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS app_sources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  capability TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  mcp_supported INTEGER NOT NULL DEFAULT 0,
  mcp_configured INTEGER NOT NULL DEFAULT 0,
  install_detected INTEGER NOT NULL DEFAULT 0,
  last_scan_at INTEGER,
  last_error_code TEXT,
  updated_at INTEGER NOT NULL,
  last_scan_note TEXT
);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  source_id TEXT NOT NULL REFERENCES app_sources(id),
  external_id TEXT NOT NULL,
  source_path TEXT,
  source_mtime_ms INTEGER,
  source_size_bytes INTEGER,
  title TEXT NOT NULL,
  display_title TEXT,
  project_label TEXT,
  first_user_text TEXT NOT NULL DEFAULT '',
  preview_text TEXT NOT NULL DEFAULT '',
  message_count INTEGER NOT NULL DEFAULT 0,
  first_message_at INTEGER NOT NULL,
  last_message_at INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  redacted_total INTEGER NOT NULL DEFAULT 0,
  partial_warnings_json TEXT NOT NULL DEFAULT '[]',
  pinned INTEGER NOT NULL DEFAULT 0,
  favorited INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  soft_deleted INTEGER NOT NULL DEFAULT 0,
  user_note TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  synced_at INTEGER NOT NULL,
  upstream_deleted INTEGER NOT NULL DEFAULT 0,
  UNIQUE(source_id, external_id)
);
CREATE INDEX IF NOT EXISTS idx_conv_source_time
  ON conversations(source_id, soft_deleted, pinned DESC, last_message_at DESC);
CREATE INDEX IF NOT EXISTS idx_conv_active_time
  ON conversations(soft_deleted, archived, pinned DESC, last_message_at DESC);
CREATE INDEX IF NOT EXISTS idx_conv_source_path
  ON conversations(source_id, source_path);
CREATE TABLE IF NOT EXISTS source_files (
  source_id TEXT NOT NULL,
  source_path TEXT NOT NULL,
  mtime_ms INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  content_blake3 TEXT NOT NULL,
  meta_hash TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(source_id, source_path)
);
CREATE TABLE IF NOT EXISTS conversations_fts_map (
  fts_rowid INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  content_raw TEXT NOT NULL,
  content_redacted TEXT NOT NULL,
  redacted_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER,
  redaction_version INTEGER NOT NULL DEFAULT 0,
  UNIQUE(conversation_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_messages_conv_seq ON messages(conversation_id, seq);
CREATE VIRTUAL TABLE IF NOT EXISTS conversations_fts USING fts5(
  conversation_id UNINDEXED,
  source_id UNINDEXED,
  title_text,
  note_text,
  body_text,
  tokenize = 'trigram'
);
CREATE TABLE IF NOT EXISTS memory_cards (
  conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
  cli_provider TEXT NOT NULL,
  source_content_hash TEXT NOT NULL,
  goal TEXT NOT NULL,
  decisions_json TEXT NOT NULL,
  constraints_json TEXT NOT NULL,
  open_questions_json TEXT NOT NULL,
  rendered_markdown TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS task_threads (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS task_thread_items (
  thread_id TEXT NOT NULL REFERENCES task_threads(id) ON DELETE CASCADE,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  parent_conversation_id TEXT,
  link_origin TEXT NOT NULL,
  handoff_id TEXT,
  position INTEGER NOT NULL DEFAULT 0,
  linked_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, conversation_id)
);
CREATE INDEX IF NOT EXISTS idx_thread_items_conv ON task_thread_items(conversation_id);
CREATE TABLE IF NOT EXISTS handoff_events (
  id TEXT PRIMARY KEY,
  from_conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  to_source_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  locale TEXT NOT NULL,
  desensitized INTEGER NOT NULL DEFAULT 1,
  preview_confirmed INTEGER NOT NULL DEFAULT 0,
  matched_target_conversation_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_cloud_chunks (
  transfer_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  total_chunks INTEGER NOT NULL,
  source_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  title TEXT NOT NULL,
  updated_at INTEGER,
  handoff_id TEXT,
  metadata_only INTEGER NOT NULL,
  messages_json TEXT NOT NULL,
  payload_bytes INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (transfer_id, chunk_index)
);
CREATE TABLE IF NOT EXISTS pending_injections (
  token TEXT PRIMARY KEY,
  handoff_id TEXT NOT NULL,
  target_source_id TEXT NOT NULL,
  payload_text TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  consumed_at INTEGER
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// The live counts per source read this index alone. It names a column a
// migration may add, so it is created after the migrations.
constexpr const char* kCreateLiveIndex =
    "CREATE INDEX IF NOT EXISTS idx_conv_live_source "
    "ON conversations(soft_deleted, upstream_deleted, source_id)";

// Columns added after stores were first created, in the order they came.
struct AddedColumn {
  std::string_view table, column, definition;
};
constexpr AddedColumn kAddedColumns[] = {
    {"conversations", "upstream_deleted", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "redaction_version", "INTEGER NOT NULL DEFAULT 0"},
    {"app_sources", "last_scan_note", "TEXT"},
};

Result<bool> column_exists(base::sql::Connection& conn, std::string_view table,
                           std::string_view column) {
  auto stmt = conn.prepare(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, table).bind(2, column);
  // EXISTS always yields exactly one row, so a failed step can only be an error, never an empty
  // result.
  if (auto row = stmt->step(); !row) return fail(row.error());
  return stmt->column_bool(0);
}

// Makes each added column idempotent: a present column is left alone, so running the steps again
// on an upgraded store changes nothing.
Status add_column_if_missing(base::sql::Connection& conn, std::string_view table,
                             std::string_view column, std::string_view definition) {
  auto exists = column_exists(conn, table, column);
  if (!exists) return fail(exists.error());
  if (*exists) return {};
  // The names are formatted straight into the statement because they cannot be bound; they come
  // only from the kAddedColumns constants.
  return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

// Writes every source's row without touching what a user or a scan set: INSERT OR IGNORE adds only
// missing rows, and the refresh then overwrites just capability and mcp_supported with this
// build's values.
Status seed_sources(base::sql::Connection& conn, int64_t now) {
  auto insert = conn.prepare(
      "INSERT OR IGNORE INTO app_sources (id, kind, capability, enabled, mcp_supported, "
      "mcp_configured, install_detected, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 0, 0, ?5)");
  if (!insert) return fail(insert.error());
  auto refresh = conn.prepare(
      "UPDATE app_sources SET capability = ?1, mcp_supported = ?2, "
      "enabled = CASE WHEN ?1 = 'push_only' THEN 0 ELSE enabled END WHERE id = ?3");
  if (!refresh) return fail(refresh.error());
  for (SourceId s : SourceId::all()) {
    // Each statement is reset before rebinding, because it is reused for all 12 sources.
    insert->reset();
    insert->bind(1, s.as_str()).bind(2, as_str(s.kind())).bind(3, as_str(s.capability()))
        .bind(4, s.mcp_capable()).bind(5, now);
    if (auto r = insert->run(); !r) return r;
    refresh->reset();
    refresh->bind(1, as_str(s.capability())).bind(2, s.mcp_capable()).bind(3, s.as_str());
    if (auto r = refresh->run(); !r) return r;
  }
  return {};
}

// Seeds the first-preview flag once: '1' if any confirmed handoff went from a conversation of a
// local source to a cloud source, else '0'. OR IGNORE means a value already stored is never
// recomputed or overwritten.
Status seed_first_preview_flag(base::sql::Connection& conn, int64_t now) {
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO settings (key, value_json, updated_at) "
      "SELECT ?2, "
      "CASE WHEN EXISTS(SELECT 1 FROM handoff_events h "
      "  JOIN conversations c ON c.id = h.from_conversation_id "
      "  JOIN app_sources fs ON fs.id = c.source_id AND fs.kind = 'local' "
      "  JOIN app_sources ts ON ts.id = h.to_source_id AND ts.kind = 'cloud' "
      "  WHERE h.preview_confirmed=1) THEN '1' ELSE '0' END, ?1");
  if (!stmt) return fail(stmt.error());
  // The timestamp is bound to ?1 and the key to ?2, matching their places in the SELECT above.
  stmt->bind(1, now).bind(2, kFirstPreviewDoneKey);
  return stmt->run();
}

// Runs inside the caller's immediate transaction. The order matters: tables first, then the
// missing columns, then the live index that names upstream_deleted, then the redaction upgrade,
// then the seeds. Any failure returns at once and leaves the rollback to the caller.
Status run_schema_steps(base::sql::Connection& conn, base::Clock& clock) {
  if (auto s = conn.exec(kCreateSchema); !s) return s;
  for (const AddedColumn& c : kAddedColumns) {
    if (auto s = add_column_if_missing(conn, c.table, c.column, c.definition); !s) return s;
  }
  if (auto s = conn.exec(kCreateLiveIndex); !s) return s;
  auto marked = redaction_upgraded(conn);
  if (!marked) return fail(marked.error());
  // The redaction upgrade runs only when redaction_upgraded reports false, so a store that has
  // been upgraded skips it.
  if (!*marked) {
    if (auto s = upgrade_redaction(conn, clock.now_ms()); !s) return s;
  }
  // The clock is read again here, after the possibly long upgrade, so both seeds carry the same
  // later time.
  int64_t now = clock.now_ms();
  if (auto s = seed_sources(conn, now); !s) return s;
  return seed_first_preview_flag(conn, now);
}

// The names the schema's CREATE ... IF NOT EXISTS statements create.
std::vector<std::string> schema_object_names() {
  // Captures the word after each "IF NOT EXISTS". For "CREATE VIRTUAL TABLE IF NOT EXISTS
  // conversations_fts" it captures conversations_fts. The two texts yield 13 tables and 6 indexes,
  // 19 names in all. An object created without that phrase would go unchecked.
  static const RE2& name_re =
      base::pattern::compile_or_die(R"(IF NOT EXISTS (\w+))", "schema object name regex");
  std::vector<std::string> names;
  for (std::string_view text : {std::string_view(kCreateSchema), std::string_view(kCreateLiveIndex)}) {
    // FindAndConsume moves `rest` past each match, so the loop visits every statement once.
    re2::StringPiece rest(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&rest, name_re, &name)) names.push_back(name);
  }
  return names;
}

// The one integer a prepared and bound count statement gives.
Result<int64_t> count_of(base::sql::Statement& stmt) {
  // Meant for count(*) queries, which always give one row, so the value is read after a single
  // step.
  if (auto row = stmt.step(); !row) return fail(row.error());
  return stmt.column_i64(0);
}

// Binds all names as one JSON array that json_each expands. The store is complete only when the
// match count equals the list length, 19 here. This relies on each name being unique both in the
// list and in sqlite_schema.
Result<bool> all_objects_exist(base::sql::Connection& conn) {
  const std::vector<std::string> names = schema_object_names();
  auto stmt = conn.prepare(
      "SELECT count(*) FROM sqlite_schema WHERE name IN (SELECT value FROM json_each(?1))");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, base::json::dump_compact(nlohmann::json(names)));
  auto n = count_of(*stmt);
  if (!n) return fail(n.error());
  return *n == static_cast<int64_t>(names.size());
}

Result<bool> markers_present(base::sql::Connection& conn) {
  // `key` is the settings primary key, so each marker counts at most once, and 2 means both are
  // present.
  auto stmt = conn.prepare("SELECT count(*) FROM settings WHERE key IN (?1, ?2)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, kRedactionMarkerKey).bind(2, kFirstPreviewDoneKey);
  auto n = count_of(*stmt);
  if (!n) return fail(n.error());
  return *n == 2;
}

// Every source has its row, with the capability and MCP support of this
// build, and no push-only source is switched on: what `seed_sources` leaves.
Result<bool> sources_seeded(base::sql::Connection& conn) {
  // Mirrors the result of seed_sources: the row exists with this build's capability and MCP
  // support, and a push-only source is disabled. id is the primary key, so a matching row counts
  // exactly 1.
  auto stmt = conn.prepare("SELECT count(*) FROM app_sources WHERE id = ?1 AND capability = ?2 "
                           "AND mcp_supported = ?3 AND (?2 != 'push_only' OR enabled = 0)");
  if (!stmt) return fail(stmt.error());
  for (SourceId s : SourceId::all()) {
    stmt->reset();
    stmt->bind(1, s.as_str()).bind(2, as_str(s.capability())).bind(3, s.mcp_capable());
    auto n = count_of(*stmt);
    if (!n) return fail(n.error());
    // One missing or differing row marks the store not current, so every step runs again.
    if (*n != 1) return false;
  }
  return true;
}

// Whether `run_schema_steps` would change nothing; reads only.
Result<bool> schema_current_in(base::sql::Connection& conn) {
  // The deferred transaction gives all the reads one snapshot without taking the write lock. It
  // ends when this function returns, on any path.
  auto tx = base::sql::Transaction::begin(conn, base::sql::TxMode::kDeferred);  // one snapshot
  if (!tx) return fail(tx.error());
  auto objects = all_objects_exist(conn);
  // Passes the Result through unchanged, whether it is an error or false; only true goes on to the
  // next check.
  if (!objects || !*objects) return objects;
  for (const AddedColumn& c : kAddedColumns) {
    auto exists = column_exists(conn, c.table, c.column);
    if (!exists || !*exists) return exists;
  }
  auto marked = markers_present(conn);
  if (!marked || !*marked) return marked;
  return sources_seeded(conn);
}

}  // namespace

Result<bool> QuorvelDb::schema_is_current() { return schema_current_in(conn_); }

// Check, then lock. A store found current returns without writing. Otherwise the immediate
// transaction takes the write lock at its start, so two openers upgrade one after the other.
// Another process may have finished the upgrade after the check, but every step is idempotent, so
// running them again is harmless.
Status QuorvelDb::init_schema() {
  auto current = schema_is_current();
  if (!current) return fail(current.error());
  if (*current) return {};
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  // Returning before commit lets the transaction's destructor undo every step, so a failed upgrade
  // leaves the store as it was.
  if (auto s = run_schema_steps(conn_, *clock_); !s) return s;  // ~Transaction rolls back
  return tx->commit();
}

}  // namespace quorvel::store
