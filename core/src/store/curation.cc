// The user's curation of a conversation and its soft deletion.
//
// These columns are written only here, so they survive every later import.
// Soft deletion is one-way: the row and its messages stay, the full-text
// row goes, and no operation makes the conversation live again.
#include "base/json.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/fts_index.h"

namespace quorvel::store {
namespace {

// The stored value of a display-title edit: NULL for a cleared or blank
// title, else the trimmed text.
std::optional<std::string> stored_display_title(const std::optional<std::string>& edit) {
  if (!edit) return std::nullopt;
  std::string_view trimmed = base::utf8::trim(*edit);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

template <typename T>
Status set_column(base::sql::Connection& conn, std::string_view sql, const T& value,
                  std::string_view id) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, value).bind(2, id);
  return stmt->run();
}

Status apply_update(base::sql::Connection& conn, std::string_view id, const CurationUpdate& u) {
  Status status;
  // Runs the statements of the fields given, in order, up to the first error.
  auto set = [&](std::string_view sql, const auto& value) {
    if (status) status = set_column(conn, sql, value, id);
  };
  if (u.display_title) {
    set("UPDATE conversations SET display_title = ?1 WHERE id = ?2",
        stored_display_title(*u.display_title));
  }
  if (u.pinned) set("UPDATE conversations SET pinned = ?1 WHERE id = ?2", *u.pinned);
  if (u.favorited) set("UPDATE conversations SET favorited = ?1 WHERE id = ?2", *u.favorited);
  if (u.archived) set("UPDATE conversations SET archived = ?1 WHERE id = ?2", *u.archived);
  if (u.user_note) set("UPDATE conversations SET user_note = ?1 WHERE id = ?2", *u.user_note);
  if (u.tags) {
    set("UPDATE conversations SET tags_json = ?1 WHERE id = ?2",
        base::json::dump_compact(nlohmann::json(*u.tags)));
  }
  if (!status) return status;
  // The display title and the note are part of the full-text row and the
  // content hash; flags and tags are in neither.
  if (u.display_title || u.user_note) {
    return refresh_index(conn, id, IndexMode::kRefresh);
  }
  return {};
}

}  // namespace

Status QuorvelDb::update_conversation_curation(std::string_view id, const CurationUpdate& update) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  if (auto s = apply_update(conn_, id, update); !s) return s;
  return tx->commit();
}

Status QuorvelDb::soft_delete_conversation(std::string_view id) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  auto mark = conn_.cached("UPDATE conversations SET soft_deleted = 1 WHERE id = ?1");
  if (!mark) return fail(mark.error());
  mark->bind(1, id);
  if (auto s = mark->run(); !s) return s;
  if (auto s = drop_index_row(conn_, id); !s) return s;
  return tx->commit();
}

}  // namespace quorvel::store
