// Task threads: conversations grouped by the piece of work they belong to.
//
// A conversation is in at most one thread: adding it elsewhere moves it,
// merging moves every item. Positions count up from 0 per thread and are
// never renumbered, so removal leaves gaps; readers order by position, then
// link time. Touching a thread sets its `updated_at`, which orders the list.
// Soft- and upstream-deleted conversations keep their items but are left
// out of every read.
#include <fmt/format.h>

#include "base/hash.h"
#include "base/utf8.h"
#include "redact/redact.h"
#include "store/db.h"

namespace quorvel::store {
namespace {

// The title a thread gets when the given one is empty once reduced to a single-line label.
constexpr const char* kUntitledThread = "Untitled Thread";
// The most threads list_task_threads returns: the 200 most recently updated, by `updated_at`.
constexpr int64_t kMaxListedThreads = 200;

// Sets the thread's `updated_at` to `now`, which moves it to the front of list_task_threads. Every
// change to a thread's items calls this, so adding, removing or merging reorders the list.
Status touch_thread(base::sql::Connection& conn, std::string_view thread_id, int64_t now) {
  auto stmt = conn.cached("UPDATE task_threads SET updated_at=?1 WHERE id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, now).bind(2, thread_id);
  return stmt->run();
}

// Reads columns 0 to 4 as id, title, description, created_at and updated_at, the order of the
// SELECT in list_task_threads. The first column that fails to read fails the whole row.
// `item_count` and `source_ids` keep their defaults here; read_member_sources fills them later.
Result<TaskThreadSummary> read_thread_row(const base::sql::Statement& row) {
  TaskThreadSummary t;
  auto id = row.column_text(0);
  if (!id) return fail(id.error());
  auto title = row.column_text(1);
  if (!title) return fail(title.error());
  auto description = row.column_text(2);
  if (!description) return fail(description.error());
  auto created = row.column_i64(3);
  if (!created) return fail(created.error());
  auto updated = row.column_i64(4);
  if (!updated) return fail(updated.error());
  t.id = std::move(*id);
  t.title = std::move(*title);
  t.description = std::move(*description);
  t.created_at = *created;
  t.updated_at = *updated;
  return t;
}

// Counts the thread's live members and lists their known sources in item
// order; a source text that names no source is counted but not listed.
Status read_member_sources(base::sql::Connection& conn, TaskThreadSummary& thread) {
  // The join with conversations and the two flag tests leave out soft- and upstream-deleted
  // members. A thread whose members are all deleted ends with a count of 0.
  auto stmt = conn.cached(
      "SELECT c.source_id FROM task_thread_items i JOIN conversations c ON c.id = i.conversation_id "
      "WHERE i.thread_id = ?1 AND c.soft_deleted = 0 AND c.upstream_deleted = 0 "
      "ORDER BY i.position, i.linked_at");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, thread.id);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No more rows: the count and the list are complete.
    if (!*row) return {};
    auto slug = stmt->column_text(0);
    if (!slug) return fail(slug.error());
    // The count is raised before the source text is parsed, so an unparseable source still counts
    // as a member.
    ++thread.item_count;
    if (auto source = SourceId::from_str(*slug)) thread.source_ids.push_back(*source);
  }
}

// Columns of the detail read after the 20 summary columns.
enum DetailColumn {
  // These numbers must match the SELECT in get_task_thread_detail. The summary columns take 0 to
  // 19, so description is 21, updated_at 23, conversation 24 and linked_at 29.
  kThreadTitle = 20, kThreadDescription, kThreadCreatedAt, kThreadUpdatedAt,
  kItemConversation, kItemParent, kItemOrigin, kItemHandoff, kItemPosition, kItemLinkedAt,
};

// map_summary_row reads the leading summary columns, then the item columns are read. Parent and
// handoff may be NULL; position is stored signed and cast to unsigned. The summary's thread id and
// title are replaced with the thread's own.
Result<TaskThreadNode> read_node(const base::sql::Statement& row, std::string_view thread_id,
                                 std::string_view thread_title) {
  auto summary = map_summary_row(row);
  if (!summary) return fail(summary.error());
  TaskThreadNode node;
  node.thread_id = std::string(thread_id);
  auto conversation = row.column_text(kItemConversation);
  if (!conversation) return fail(conversation.error());
  auto parent = row.column_opt_text(kItemParent);
  if (!parent) return fail(parent.error());
  auto origin = row.column_text(kItemOrigin);
  if (!origin) return fail(origin.error());
  auto handoff = row.column_opt_text(kItemHandoff);
  if (!handoff) return fail(handoff.error());
  auto position = row.column_i64(kItemPosition);
  if (!position) return fail(position.error());
  auto linked = row.column_i64(kItemLinkedAt);
  if (!linked) return fail(linked.error());
  node.conversation_id = std::move(*conversation);
  node.parent_conversation_id = std::move(*parent);
  node.link_origin = std::move(*origin);
  node.handoff_id = std::move(*handoff);
  node.position = static_cast<uint64_t>(*position);
  node.linked_at = *linked;
  node.summary = std::move(*summary);
  node.summary.thread_id = std::string(thread_id);
  node.summary.thread_title = std::string(thread_title);
  return node;
}

}  // namespace

// The return after the switch gives "manual" for a value that matches no case.
std::string_view as_str(LinkOrigin origin) {
  switch (origin) {
    case LinkOrigin::kManual: return "manual";
    case LinkOrigin::kAutoPush: return "auto_push";
    case LinkOrigin::kAutoPull: return "auto_pull";
  }
  return "manual";
}

// The id is "thr_" followed by the first 12 hex characters of the BLAKE3 hash of `seed`, so equal
// seeds always give equal ids.
std::string thread_id_for_seed(std::string_view seed) {
  return "thr_" + base::blake3_hex(seed).substr(0, 12);
}

// created_at and updated_at both take `now_ms` (?4), so a new thread starts with the two times
// equal.
Status insert_thread_in(base::sql::Connection& conn, std::string_view id, std::string_view title,
                        std::string_view description, int64_t now_ms) {
  auto stmt = conn.cached(
      "INSERT INTO task_threads (id, title, description, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?4)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id).bind(2, title).bind(3, description).bind(4, now_ms);
  return stmt->run();
}

Result<std::optional<std::string>> thread_of_in(base::sql::Connection& conn,
                                                std::string_view conversation_id) {
  auto stmt = conn.cached("SELECT thread_id FROM task_thread_items WHERE conversation_id=?1 LIMIT 1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto id = stmt->column_text(0);
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

// The seed joins the cleaned title with the clock's nanoseconds, so two threads with the same
// title get different ids unless both are made in the same nanosecond. This method opens no
// transaction of its own; create_task_thread_with_initial calls it inside one.
Result<TaskThreadSummary> QuorvelDb::create_task_thread(std::string_view title,
                                                        std::string_view description) {
  const int64_t now = clock_->now_ms();
  const int64_t seed_ns = clock_->now_ns();
  TaskThreadSummary thread;
  thread.title = redact::single_line_label(title, kThreadTitleWidth);
  if (thread.title.empty()) thread.title = kUntitledThread;
  thread.id = thread_id_for_seed(fmt::format("thr:{}:{}", thread.title, seed_ns));
  thread.description = std::string(base::utf8::trim(description));
  thread.created_at = thread.updated_at = now;
  if (auto s = insert_thread_in(conn_, thread.id, thread.title, thread.description, now); !s) {
    return fail(s.error());
  }
  return thread;
}

// The thread and its first item are written in one immediate transaction, committed only after
// both writes succeed. An id that is missing or only whitespace gives an empty thread. An id with
// no conversation summary fails with "conversation_not_found".
Result<TaskThreadSummary> QuorvelDb::create_task_thread_with_initial(
    std::string_view title, std::optional<std::string_view> initial_conversation_id) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  auto thread = create_task_thread(title, "");
  if (!thread) return fail(thread.error());
  if (initial_conversation_id && !base::utf8::trim(*initial_conversation_id).empty()) {
    auto first = get_conversation_summary(*initial_conversation_id);
    if (!first) return fail(first.error());
    if (!*first) return fail("conversation_not_found");
    // The item's link time is the thread's creation time, so created_at, updated_at and linked_at
    // are all equal.
    if (auto s = add_to_thread_in(conn_, thread->id, *initial_conversation_id, std::nullopt,
                                  LinkOrigin::kManual, std::nullopt, thread->created_at);
        !s) {
      return fail(s.error());
    }
    // The count and the source are set from the summary just read, not read back from the store.
    thread->item_count = 1;
    thread->source_ids = {(*first)->source_id};
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  return thread;
}

// Moves the conversation into the thread in two steps: it leaves any other thread, then an upsert
// adds it. The caller's transaction makes the move all or nothing. A new item takes the highest
// position plus one, or 0 in an empty thread. For example, with positions 0, 1 and 3, the new item
// gets 4.
Status QuorvelDb::add_to_thread_in(base::sql::Connection& conn, std::string_view thread_id,
                                   std::string_view conversation_id,
                                   std::optional<std::string_view> parent_conversation_id,
                                   LinkOrigin origin, std::optional<std::string_view> handoff_id,
                                   int64_t linked_at) {
  // The `thread_id<>?2` test spares the item when the conversation is already in this thread, so
  // the upsert below finds it and keeps its position.
  auto leave = conn.cached("DELETE FROM task_thread_items WHERE conversation_id=?1 AND thread_id<>?2");
  if (!leave) return fail(leave.error());
  leave->bind(1, conversation_id).bind(2, thread_id);
  if (auto s = leave->run(); !s) return s;
  // A member keeps its position and link time; the parent and the handoff id
  // change only when a new value is given.
  auto insert = conn.cached(
      "INSERT INTO task_thread_items (thread_id, conversation_id, parent_conversation_id, "
      "link_origin, handoff_id, position, linked_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "(SELECT COALESCE(MAX(position) + 1, 0) FROM task_thread_items WHERE thread_id=?1), ?6) "
      "ON CONFLICT(thread_id, conversation_id) DO UPDATE SET "
      "parent_conversation_id=COALESCE(excluded.parent_conversation_id, parent_conversation_id), "
      "link_origin=excluded.link_origin, handoff_id=COALESCE(excluded.handoff_id, handoff_id)");
  if (!insert) return fail(insert.error());
  insert->bind(1, thread_id).bind(2, conversation_id).bind(3, parent_conversation_id)
      .bind(4, as_str(origin)).bind(5, handoff_id).bind(6, linked_at);
  if (auto s = insert->run(); !s) return s;
  // The thread is touched with the link time, not a second clock read, so `updated_at` equals the
  // new item's `linked_at`.
  return touch_thread(conn, thread_id, linked_at);
}

Status QuorvelDb::add_conversation_to_thread(
    std::string_view thread_id, std::string_view conversation_id,
    std::optional<std::string_view> parent_conversation_id, LinkOrigin origin,
    std::optional<std::string_view> handoff_id) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  if (auto s = add_to_thread_in(conn_, thread_id, conversation_id, parent_conversation_id, origin,
                                handoff_id, clock_->now_ms());
      !s) {
    return s;
  }
  return tx->commit();
}

// The thread is touched even when no item matched. Positions are not renumbered, so the removed
// item leaves a gap.
Status QuorvelDb::remove_conversation_from_thread(std::string_view thread_id,
                                                  std::string_view conversation_id) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  auto stmt = conn_.cached("DELETE FROM task_thread_items WHERE thread_id=?1 AND conversation_id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, thread_id).bind(2, conversation_id);
  if (auto s = stmt->run(); !s) return s;
  if (auto s = touch_thread(conn_, thread_id, clock_->now_ms()); !s) return s;
  return tx->commit();
}

Status QuorvelDb::merge_task_threads(std::string_view from_thread_id,
                                     std::string_view into_thread_id) {
  // Merging a thread into itself does nothing. Without this check, every item would conflict and
  // be skipped, and the thread row would still be deleted.
  if (from_thread_id == into_thread_id) return {};
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  // The moved items take the next positions of the receiving thread in their
  // own order; an item whose conversation is already there is skipped but
  // still uses up its position.
  auto move = conn_.cached(
      "INSERT INTO task_thread_items (thread_id, conversation_id, parent_conversation_id, "
      "link_origin, handoff_id, position, linked_at) "
      "SELECT ?2, conversation_id, parent_conversation_id, link_origin, handoff_id, "
      "(SELECT COALESCE(MAX(position) + 1, 0) FROM task_thread_items WHERE thread_id=?2) "
      "+ ROW_NUMBER() OVER (ORDER BY position, linked_at) - 1, linked_at "
      "FROM task_thread_items WHERE thread_id=?1 ORDER BY position, linked_at "
      "ON CONFLICT(thread_id, conversation_id) DO NOTHING");
  if (!move) return fail(move.error());
  move->bind(1, from_thread_id).bind(2, into_thread_id);
  if (auto s = move->run(); !s) return s;
  // The source thread's row is deleted only after its items are copied, inside the same
  // transaction.
  auto drop = conn_.cached("DELETE FROM task_threads WHERE id=?1");
  if (!drop) return fail(drop.error());
  drop->bind(1, from_thread_id);
  if (auto s = drop->run(); !s) return s;
  if (auto s = touch_thread(conn_, into_thread_id, clock_->now_ms()); !s) return s;
  return tx->commit();
}

// Deletes only the thread row, in a single statement with no explicit transaction and no touch of
// any other thread.
Status QuorvelDb::delete_task_thread(std::string_view thread_id) {
  auto stmt = conn_.cached("DELETE FROM task_threads WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, thread_id);
  return stmt->run();
}

Result<std::vector<TaskThreadSummary>> QuorvelDb::list_task_threads() {
  auto stmt = conn_.cached(
      "SELECT id, title, description, created_at, updated_at FROM task_threads "
      "ORDER BY updated_at DESC LIMIT ?1");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, kMaxListedThreads);
  std::vector<TaskThreadSummary> threads;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto thread = read_thread_row(*stmt);
    if (!thread) return fail(thread.error());
    threads.push_back(std::move(*thread));
  }
  // Member counts and sources are read only after the thread list is fully stepped, with one query
  // per listed thread, so at most 200 such queries.
  for (TaskThreadSummary& thread : threads) {
    if (auto s = read_member_sources(conn_, thread); !s) return fail(s.error());
  }
  return threads;
}

// Left joins give a thread with no items one row, with NULL item columns, so it yields a detail
// with no nodes; an unknown id yields no rows and returns none. The query text is built with
// kSummarySelect and cached under that text.
Result<std::optional<TaskThreadDetail>> QuorvelDb::get_task_thread_detail(
    std::string_view thread_id) {
  // The summary columns come first, as the row mapping expects them; rows
  // whose conversation is not live carry NULL there.
  auto stmt = conn_.cached(fmt::format(
      "SELECT s.*, t.title, t.description, t.created_at, t.updated_at, i.conversation_id, "
      "i.parent_conversation_id, i.link_origin, i.handoff_id, i.position, i.linked_at "
      "FROM task_threads t "
      "LEFT JOIN task_thread_items i ON i.thread_id = t.id "
      "LEFT JOIN ({} WHERE c.soft_deleted = 0 AND c.upstream_deleted = 0) s "
      "ON s.id = i.conversation_id "
      "WHERE t.id = ?1 ORDER BY i.position, i.linked_at",
      kSummarySelect));
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, thread_id);
  std::optional<TaskThreadDetail> detail;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The thread's own columns are the same on every row, so they are read from the first row
    // only.
    if (!detail) {
      auto title = stmt->column_text(kThreadTitle);
      if (!title) return fail(title.error());
      auto description = stmt->column_text(kThreadDescription);
      if (!description) return fail(description.error());
      auto created = stmt->column_i64(kThreadCreatedAt);
      if (!created) return fail(created.error());
      auto updated = stmt->column_i64(kThreadUpdatedAt);
      if (!updated) return fail(updated.error());
      detail.emplace();
      detail->thread.id = std::string(thread_id);
      detail->thread.title = std::move(*title);
      detail->thread.description = std::move(*description);
      detail->thread.created_at = *created;
      detail->thread.updated_at = *updated;
    }
    if (stmt->column_type(0) == SQLITE_NULL) continue;  // no live conversation on this row
    auto node = read_node(*stmt, thread_id, detail->thread.title);
    if (!node) return fail(node.error());
    // One source per live node in item order, repeats included, taken from the summary without
    // parsing a source text.
    detail->thread.source_ids.push_back(node->summary.source_id);
    detail->nodes.push_back(std::move(*node));
  }
  // The count covers only live conversations, as in list_task_threads.
  if (detail) detail->thread.item_count = detail->nodes.size();
  return detail;
}

Result<std::optional<TaskThreadDetail>> QuorvelDb::get_conversation_thread_detail(
    std::string_view conversation_id) {
  // thread_of_in reads at most one row, because a conversation is in at most one thread. A
  // conversation in no thread gives none.
  auto thread = thread_of_in(conn_, conversation_id);
  if (!thread) return fail(thread.error());
  if (!*thread) return std::optional<TaskThreadDetail>();
  return get_task_thread_detail(**thread);
}

}  // namespace quorvel::store
