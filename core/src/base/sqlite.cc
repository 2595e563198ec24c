/*
 * Wraps the SQLite C API in Result and Status values. Statement binds and reads typed columns of
 * one prepared handle, and holds the first failed bind until step(). It either owns its handle
 * (from prepare) and finalizes it, or borrows one from the Connection's map of SQL text to handles
 * (from cached) and only resets it, so those handles live until the Connection closes. Transaction
 * sends BEGIN, SAVEPOINT, COMMIT and ROLLBACK text through Connection::exec, and sqlite_error
 * turns each failing code into an Error.
 */
#include "base/sqlite.h"

#include <fmt/format.h>

namespace quorvel::base::sql {

Error sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // When the handle's last error is not this one (a bind, or a stale
  // message), fall back to the text of the code itself.
  if (db && (code & 0xFF) != (rc & 0xFF)) {
    msg = sqlite3_errstr(rc);
    code = rc;
  }
  Error e(msg ? msg : "unknown SQLite error");
  e.with_sqlite_code(code);
  return e;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    finish();
    stmt_ = std::exchange(o.stmt_, nullptr);
    owned_ = o.owned_;
    bind_rc_ = o.bind_rc_;
  }
  return *this;
}

Statement::~Statement() { finish(); }

// Handles from the connection's map are only reset and unbound, so the next caller finds them
// ready. Nulling stmt_ makes a second call do nothing.
void Statement::finish() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

Statement& Statement::bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  // Only the first failing bind is recorded, so a later successful bind cannot hide it.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view v, sqlite3_destructor_type copy) {
  // An empty string_view may carry a null data pointer, and SQLite binds NULL for a null pointer.
  // Passing "" keeps the value an empty TEXT.
  int rc = sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(), copy, SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view v) {
  return bind_text(index, v, SQLITE_TRANSIENT);
}

Statement& Statement::bind_borrowed(int index, std::string_view v) {
  return bind_text(index, v, SQLITE_STATIC);
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Result<bool> Statement::step() {
  // Bind errors are checked before stepping. The null handle makes sqlite_error use the code's
  // generic text, because the handle's last error may come from another call.
  if (bind_rc_ != SQLITE_OK) return fail(sqlite_error(nullptr, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(sqlite3_db_handle(stmt_), rc));
}

Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

Error Statement::column_type_error(int i, const char* want) const {
  // Indexed by SQLite's fundamental type codes, SQLITE_INTEGER (1) through SQLITE_NULL (5). Slot 0
  // is never used, and values outside 1 to 5 print as "?".
  static constexpr const char* kTypes[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  int t = sqlite3_column_type(stmt_, i);
  Error e(fmt::format("invalid column type {} at index {} ({}), expected {}",
                      t >= 1 && t <= 5 ? kTypes[t] : "?", i,
                      sqlite3_column_name(stmt_, i) ? sqlite3_column_name(stmt_, i) : "?", want));
  e.with_sqlite_code(SQLITE_MISMATCH);
  return e;
}

Result<int64_t> Statement::column_i64(int i) const {
  // Nothing is converted: a REAL 3.0, a TEXT "3" or a NULL all fail here instead of reading as 3
  // or 0.
  if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return fail(column_type_error(i, "INTEGER"));
  return sqlite3_column_int64(stmt_, i);
}

Result<std::optional<int64_t>> Statement::column_opt_i64(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<int64_t>();
  auto v = column_i64(i);
  if (!v) return fail(v.error());
  return std::optional<int64_t>(*v);
}

Result<std::string> Statement::column_text(int i) const {
  if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return fail(column_type_error(i, "TEXT"));
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  // The byte count is fetched after the text pointer, so it measures that same UTF-8 text and
  // keeps any embedded NUL bytes in the copy.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::string_view Statement::column_view(int i) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
           : std::string_view();
}

Result<std::optional<std::string>> Statement::column_opt_text(int i) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>();
  auto v = column_text(i);
  if (!v) return fail(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<bool> Statement::column_bool(int i) const {
  auto v = column_i64(i);
  if (!v) return fail(v.error());
  return *v != 0;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // SQLite may return a handle even when opening fails. That handle holds the message and still
  // has to be closed, which is why the Error is built first.
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = db ? sqlite_error(db, rc) : sqlite_error(nullptr, rc);
    sqlite3_close_v2(db);
    return fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {
  // A moved-from map is valid but unspecified. Clearing it means the source's close() cannot
  // finalize handles that now belong to this object.
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
  return Statement(stmt, /*owned=*/true);
}

Result<Statement> Connection::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    it = cache_.emplace(std::string(sql), stmt).first;
  }
  // owned=false makes the returned Statement reset the shared handle on release instead of
  // finalizing it.
  return Statement(it->second, /*owned=*/false);
}

Result<int64_t> Connection::query_i64(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(stmt.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return fail("query returned no rows");
  return stmt->column_i64(0);
}

Result<Transaction> Transaction::begin(Connection& conn, TxMode mode) {
  auto st = conn.exec(mode == TxMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!st) return fail(st.error());
  return Transaction(&conn, false);
}

Result<Transaction> Transaction::begin_nested(Connection& conn) {
  // With no open transaction there is nothing to nest in, so savepoint_ stays false and commit()
  // will send COMMIT rather than RELEASE.
  if (!conn.in_transaction()) return begin(conn, TxMode::kImmediate);
  auto st = conn.exec("SAVEPOINT nested_write");
  if (!st) return fail(st.error());
  return Transaction(&conn, true);
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // ROLLBACK TO undoes the savepoint's work but leaves the savepoint on the stack, so RELEASE then
  // removes it and the outer transaction stays open.
  if (conn_ && conn_->in_transaction()) {
    (void)conn_->exec(savepoint_ ? "ROLLBACK TO nested_write; RELEASE nested_write" : "ROLLBACK");
  }
  conn_ = nullptr;
}

Status Transaction::commit() {
  if (!conn_) return fail("transaction already finished");
  auto st = conn_->exec(savepoint_ ? "RELEASE nested_write" : "COMMIT");
  if (!st) {
    // A failed COMMIT or RELEASE can leave the transaction open, so it is rolled back before the
    // error is returned. rollback() also clears conn_.
    rollback();
    return st;
  }
  conn_ = nullptr;
  return {};
}

}  // namespace quorvel::base::sql
