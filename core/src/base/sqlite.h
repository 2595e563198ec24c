// A thin RAII layer over SQLite.
//
// Connection owns one sqlite3 handle and a cache of prepared statements.
// Statement binds by position (1-based) and reads typed columns that fail
// when the stored value has another storage type, so a damaged row is an
// error, never a silent zero. Transaction rolls back on release only while a
// transaction is still open; a failed COMMIT is followed by ROLLBACK.
// `Transaction::begin_nested` nests as a savepoint inside a transaction the
// caller holds. Errors carry SQLite's message and extended result code.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"

namespace quorvel::base::sql {

// SQLite's message for `rc` on `db` (or the generic text for `rc`).
Error sqlite_error(sqlite3* db, int rc);

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, bool owned) : stmt_(stmt), owned_(owned) {}
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), owned_(o.owned_), bind_rc_(o.bind_rc_) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Owned statements are finalized; cached ones are reset and unbound.
  ~Statement();

  Statement& bind(int index, int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind_null(int index);
  // Binds `v` without copying it: it must stay alive and unchanged until the
  // statement has run and been reset (large texts written once).
  Statement& bind_borrowed(int index, std::string_view v);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind_null(index);
  }

  // Steps once: true when a row is available, false when done.
  Result<bool> step();
  // Steps until done (for statements that return no rows).
  Status run();
  void reset();

  // Typed reads of the current row.
  Result<int64_t> column_i64(int i) const;
  Result<std::optional<int64_t>> column_opt_i64(int i) const;
  Result<std::string> column_text(int i) const;
  Result<std::optional<std::string>> column_opt_text(int i) const;
  Result<bool> column_bool(int i) const;
  // The column as text without a copy (empty for NULL); valid until the
  // statement steps or resets.
  std::string_view column_view(int i) const;
  int column_type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::string_view column_name(int i) const { return sqlite3_column_name(stmt_, i); }
  int column_count() const { return sqlite3_column_count(stmt_); }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  Statement& bind_text(int index, std::string_view v, sqlite3_destructor_type copy);
  Error column_type_error(int i, const char* want) const;
  void finish();
  sqlite3_stmt* stmt_ = nullptr;
  bool owned_ = true;
  int bind_rc_ = SQLITE_OK;  // the first failed bind, reported by step()
};

class Connection {
 public:
  // Opens `path` with `flags` (SQLITE_OPEN_*); extended result codes are on.
  static Result<Connection> open(const std::string& path, int flags);

  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that return no rows.
  Status exec(std::string_view sql);
  // A statement of its own, finalized when released.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the cache, reset when released. The cache lives as long
  // as the connection; use it for statements run again and again.
  Result<Statement> cached(std::string_view sql);

  // Single-value helpers for "SELECT x" style queries.
  Result<int64_t> query_i64(std::string_view sql);

  int64_t changes() const { return sqlite3_changes64(db_); }
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  bool in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
  sqlite3* raw() const { return db_; }
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

enum class TxMode { kDeferred, kImmediate };

class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, TxMode mode);
  // Inside an open transaction: a savepoint of it, which commit() releases
  // and rollback() undoes alone. Outside one: "BEGIN IMMEDIATE".
  static Result<Transaction> begin_nested(Connection& conn);
  Transaction(Transaction&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)), savepoint_(o.savepoint_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Commits (or releases the savepoint); when that fails, rolls back.
  Status commit();
  // Rolls back now (only while a transaction is open). When SQLite already
  // rolled the whole transaction back (a full disk, an I/O error), there is
  // nothing left to undo.
  void rollback();

 private:
  Transaction(Connection* conn, bool savepoint) : conn_(conn), savepoint_(savepoint) {}
  Connection* conn_;
  bool savepoint_;
};

}  // namespace quorvel::base::sql
