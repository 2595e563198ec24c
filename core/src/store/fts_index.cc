/*
 * Keeps each conversation's full-text row and content hash in step with its stored rows. Each
 * indexing pass reads the conversation row, clears its full-text row while keeping the row id from
 * the map table, and hashes the fields and every message's role and redacted text. It then stores
 * the hash and, unless the conversation is deleted, inserts a new full-text row. refresh_index
 * takes the messages from the store, re-redacting them in rewrite mode, while index_messages takes
 * them from the caller and reuses a precomputed form if it still matches. upgrade_redaction runs
 * rewrite mode over every conversation and then stores the marker that redaction_upgraded looks
 * for.
 */
#include "store/fts_index.h"

#include "base/utf8.h"
#include "redact/redact.h"
#include "store/db.h"

namespace quorvel::store {
namespace {

// The stored fields indexing needs; display title and project label come back as empty strings
// when NULL, so they compare directly with an IndexForm's fields.
struct ConversationRow {
  std::string source_id, title, display_title, note, project_label;
  int64_t message_count = 0;
  // True when the conversation is soft deleted or deleted upstream.
  bool deleted = false;
};

// Returns an empty optional, not an error, when no conversation has this id.
Result<std::optional<ConversationRow>> read_conversation(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached(
      "SELECT source_id,title,COALESCE(display_title,''),user_note,COALESCE(project_label,''),"
      "message_count,soft_deleted OR upstream_deleted FROM conversations WHERE id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<ConversationRow>();
  ConversationRow r;
  auto text = [&](int i, std::string& out) -> Status {
    auto v = stmt->column_text(i);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
  // Columns 0 to 4 are all text and are read in turn into the matching field.
  for (auto [i, out] : {std::pair{0, &r.source_id}, {1, &r.title}, {2, &r.display_title},
                        {3, &r.note}, {4, &r.project_label}}) {
    if (auto s = text(i, *out); !s) return fail(s.error());
  }
  auto count = stmt->column_i64(5);
  if (!count) return fail(count.error());
  auto deleted = stmt->column_bool(6);
  if (!deleted) return fail(deleted.error());
  r.message_count = *count;
  r.deleted = *deleted;
  return std::optional<ConversationRow>(std::move(r));
}

// The insert adds a map row only when none exists, so the full-text row id assigned on first use
// stays the same across every later refresh.
Result<int64_t> fts_rowid_for(base::sql::Connection& conn, std::string_view id) {
  auto insert = conn.cached(
      "INSERT INTO conversations_fts_map(conversation_id) VALUES (?) ON CONFLICT DO NOTHING");
  if (!insert) return fail(insert.error());
  insert->bind(1, id);
  if (auto s = insert->run(); !s) return fail(s.error());
  auto select = conn.cached("SELECT fts_rowid FROM conversations_fts_map WHERE conversation_id=?");
  if (!select) return fail(select.error());
  select->bind(1, id);
  auto row = select->step();
  if (!row) return fail(row.error());
  // The insert just above should guarantee a row, so reaching this is reported as an error.
  if (!*row) return fail("missing full-text map row");
  return select->column_i64(0);
}

// What a rewrite pass learns about a conversation while re-redacting it.
struct RewriteTotals {
  // Sum of the redaction counts of every message rewritten.
  int64_t redacted_total = 0;
  // Label from the first user message whose redacted text is not blank.
  std::string first_user_label;
  // Label from the last message whose redacted text is not blank, as each such message overwrites
  // it.
  std::string preview;
};

Status rewrite_message(base::sql::Connection& conn, std::string_view id, int64_t seq,
                       std::string_view role, std::string_view raw, RewriteTotals& totals,
                       std::string& text_out) {
  // Redacts from the raw content, not the previously stored redacted text.
  auto red = redact::redact_with_count(raw);
  totals.redacted_total += static_cast<int64_t>(red.count);
  // Blank messages still count toward the total but never set either label.
  if (!base::utf8::trim(red.text).empty()) {
    totals.preview = redact::single_line_label(red.text, 180);
    if (totals.first_user_label.empty() && role == "user") {
      totals.first_user_label = redact::single_line_label(red.text, 240);
    }
  }
  auto update = conn.cached(
      "UPDATE messages SET content_redacted=?,redacted_count=?,redaction_version=5 "
      "WHERE conversation_id=? AND seq=?");
  if (!update) return fail(update.error());
  // The stored count and text are those of this pass, replacing whatever an earlier redaction
  // wrote.
  update->bind(1, red.text).bind(2, static_cast<int64_t>(red.count)).bind(3, id).bind(4, seq);
  if (auto s = update->run(); !s) return s;
  text_out = std::move(red.text);
  return {};
}

// Calls `on_message(role, text)` for every message in `seq` order with its
// redacted text. In rewrite mode the text is redacted anew and stored; as
// that updates the rows being read, they are all read first. A plain refresh
// streams them.
template <typename OnMessage>
Status for_each_message(base::sql::Connection& conn, std::string_view id, IndexMode mode,
                        RewriteTotals& totals, OnMessage on_message) {
  const bool rewrite = mode == IndexMode::kRewrite;
  struct Pending {
    int64_t seq;
    std::string role, raw;
  };
  std::vector<Pending> pending;
  auto stmt = conn.cached(
      "SELECT seq,role,content_redacted,CASE WHEN ?2 THEN content_raw END FROM messages "
      "WHERE conversation_id=?1 ORDER BY seq");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id).bind(2, rewrite);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto seq = stmt->column_i64(0);
    if (!seq) return fail(seq.error());
    auto redacted = stmt->column_text(2);
    if (!redacted) return fail(redacted.error());
    std::optional<std::string> raw;
    if (rewrite) {
      auto r = stmt->column_text(3);
      if (!r) return fail(r.error());
      raw = std::move(*r);
    }
    // Role is read after the other columns and moved into the pending entry only in rewrite mode;
    // in refresh mode it is passed on unchanged.
    auto role = stmt->column_text(1);
    if (!role) return fail(role.error());
    if (rewrite) {
      pending.push_back({*seq, std::move(*role), std::move(*raw)});
    } else {
      on_message(*role, *redacted);
    }
  }
  // Ends the read before any update runs, so the rewrites below never touch rows under an open
  // cursor.
  stmt->reset();
  for (const auto& m : pending) {
    std::string text;
    if (auto s = rewrite_message(conn, id, m.seq, m.role, m.raw, totals, text); !s) return s;
    on_message(m.role, text);
  }
  return {};
}

}  // namespace

// Each field is length-prefixed, so ("ab","c") and ("a","bc") feed different bytes; the project
// label is not part of the hash, so changing only it leaves the hash unchanged.
ContentHasher::ContentHasher(std::string_view title, std::string_view display_title,
                             std::string_view note, uint64_t message_count) {
  add_field("v2");
  add_field(title);
  add_field(display_title);
  add_field(note);
  // The message count goes in before any message, so a hasher made for N messages and then given
  // fewer still differs from one made for that smaller count.
  hasher_.update_u64_le(message_count);
}

void ContentHasher::add_field(std::string_view s) {
  hasher_.update_u64_le(s.size());
  hasher_.update(s);
}

void ContentHasher::add_message(std::string_view role, std::string_view text) {
  add_field(role);
  add_field(text);
}

std::string ContentHasher::finish() const { return "v2:" + hasher_.hex(); }

// For example "a" then "b" gives "a\nb"; an empty first text leaves the body empty, so "" then "b"
// gives "b", while "a" then "" gives "a\n".
void append_to_body(std::string& body, std::string_view text) {
  if (!body.empty()) body.push_back('\n');
  body += text;
}

namespace {

// Clears the conversation's full-text row; the row id it keeps.
Result<int64_t> clear_index_row(base::sql::Connection& conn, std::string_view id) {
  // Creates the map row if needed, so a conversation indexed for the first time gets its row id
  // here.
  auto rowid = fts_rowid_for(conn, id);
  if (!rowid) return fail(rowid.error());
  auto del = conn.cached("DELETE FROM conversations_fts WHERE rowid=?");
  if (!del) return fail(del.error());
  del->bind(1, *rowid);
  if (auto s = del->run(); !s) return fail(s.error());
  return *rowid;
}

// The full-text row's title text: the display title, title and project
// label, each redacted, joined by spaces.
std::string index_title_text(std::string_view display_title, std::string_view title,
                             std::string_view project_label) {
  // Each part is redacted on its own and empty parts keep their spaces, so only a title "T" gives
  // " T ".
  return redact::redact_with_count(display_title).text + " " +
         redact::redact_with_count(title).text + " " +
         redact::redact_with_count(project_label).text;
}

// Stores the content hash and, for a conversation in view, its full-text row
// with `body`.
Status write_index_row(base::sql::Connection& conn, std::string_view id, const ConversationRow& c,
                       int64_t rowid, const IndexForm& form, std::string_view body) {
  auto hash = conn.cached("UPDATE conversations SET content_hash=? WHERE id=?");
  if (!hash) return fail(hash.error());
  hash->bind(1, form.content_hash).bind(2, id);
  if (auto s = hash->run(); !s) return s;
  // A deleted conversation keeps its hash but gets no full-text row; the earlier clear already
  // removed any old one.
  if (c.deleted) return {};

  auto insert = conn.cached(
      "INSERT INTO conversations_fts(rowid,conversation_id,source_id,title_text,note_text,"
      "body_text) VALUES (?,?,?,?,?,?)");
  if (!insert) return fail(insert.error());
  insert->bind(1, rowid).bind(2, id).bind(3, c.source_id).bind(4, form.title_text)
      .bind(5, form.note_text).bind_borrowed(6, body);
  return insert->run();
}

// The form for these fields whose content hash is `content_hash`.
IndexForm form_with_hash(std::string title, std::string display_title, std::string note,
                         std::string project_label, std::string content_hash) {
  IndexForm form;
  form.content_hash = std::move(content_hash);
  form.title_text = index_title_text(display_title, title, project_label);
  form.note_text = redact::redact_with_count(note).text;
  form.title = std::move(title);
  form.display_title = std::move(display_title);
  form.note = std::move(note);
  form.project_label = std::move(project_label);
  return form;
}

ContentHasher hasher_for(const ConversationRow& c) {
  return ContentHasher(c.title, c.display_title, c.note, static_cast<uint64_t>(c.message_count));
}

// Whether `form` was made for the stored row `c` with `messages`.
bool made_for(const IndexForm& form, const ConversationRow& c, const MessageTexts& messages) {
  // Messages are compared by count only; their texts are trusted to be those the form was made
  // from.
  return form.title == c.title && form.display_title == c.display_title && form.note == c.note &&
         form.project_label == c.project_label &&
         static_cast<int64_t>(messages.size()) == c.message_count;
}

}  // namespace

Status refresh_index(base::sql::Connection& conn, std::string_view id, IndexMode mode) {
  auto conv = read_conversation(conn, id);
  if (!conv) return fail(conv.error());
  // A missing conversation is not an error; nothing is written.
  if (!*conv) return {};
  const ConversationRow& c = **conv;
  // The old row is removed before the messages are read, so a failure later in this pass leaves
  // the conversation without a full-text row.
  auto rowid = clear_index_row(conn, id);
  if (!rowid) return fail(rowid.error());

  const bool rewrite = mode == IndexMode::kRewrite;
  ContentHasher hasher = hasher_for(c);
  RewriteTotals totals;
  std::string body;
  auto add_message = [&](std::string_view role, std::string_view text) {
    hasher.add_message(role, text);
    // The hash covers every message, while the body is built only for a conversation that will get
    // a full-text row.
    if (!c.deleted) append_to_body(body, text);
  };
  if (auto s = for_each_message(conn, id, mode, totals, add_message); !s) return s;
  // The summary columns are updated only in rewrite mode, because only then are the totals filled
  // in.
  if (rewrite) {
    auto update = conn.cached(
        "UPDATE conversations SET redacted_total=?,first_user_text=?,preview_text=? WHERE id=?");
    if (!update) return fail(update.error());
    update->bind(1, totals.redacted_total).bind(2, totals.first_user_label)
        .bind(3, totals.preview).bind(4, id);
    if (auto s = update->run(); !s) return s;
  }
  return write_index_row(
      conn, id, c, *rowid,
      form_with_hash(c.title, c.display_title, c.note, c.project_label, hasher.finish()), body);
}

IndexForm make_index_form(std::string title, std::string display_title, std::string note,
                          std::string project_label, const MessageTexts& messages) {
  // Hashes the caller's messages without touching the database, so it can run outside the writing
  // transaction.
  ContentHasher hasher(title, display_title, note, messages.size());
  for (size_t i = 0; i < messages.size(); ++i) hasher.add_message(messages.role(i), messages.text(i));
  return form_with_hash(std::move(title), std::move(display_title), std::move(note),
                        std::move(project_label), hasher.finish());
}

Status index_messages(base::sql::Connection& conn, std::string_view id,
                      const MessageTexts& messages, std::string_view body, const IndexForm* form) {
  auto conv = read_conversation(conn, id);
  if (!conv) return fail(conv.error());
  if (!*conv) return {};
  const ConversationRow& c = **conv;
  auto rowid = clear_index_row(conn, id);
  if (!rowid) return fail(rowid.error());
  // A form made for other field values, for example a title renamed since, falls through to a
  // fresh form built from the stored row.
  if (form && made_for(*form, c, messages)) return write_index_row(conn, id, c, *rowid, *form, body);
  return write_index_row(
      conn, id, c, *rowid,
      make_index_form(c.title, c.display_title, c.note, c.project_label, messages), body);
}

Status drop_index_row(base::sql::Connection& conn, std::string_view conversation_id) {
  // With no map row the subquery is NULL and nothing is deleted; the statement still succeeds.
  auto stmt = conn.cached(
      "DELETE FROM conversations_fts WHERE rowid=(SELECT fts_rowid FROM conversations_fts_map "
      "WHERE conversation_id=?1)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, conversation_id);
  return stmt->run();
}

Status upgrade_redaction(base::sql::Connection& conn, int64_t now_ms) {
  // For cloud sources that already have a modification time, that time is reset to the newest
  // message creation time; conversations with no messages get NULL.
  if (auto s = conn.exec(
          "UPDATE conversations SET source_mtime_ms = (SELECT MAX(created_at) FROM messages "
          "WHERE conversation_id = conversations.id) WHERE source_mtime_ms IS NOT NULL AND "
          "source_id IN (SELECT id FROM app_sources WHERE kind = 'cloud')");
      !s) {
    return s;
  }
  // Empties the full-text table at once; each refresh below then inserts its row again.
  if (auto s = conn.exec("DELETE FROM conversations_fts"); !s) return s;
  std::vector<std::string> ids;
  {
    auto stmt = conn.prepare("SELECT id FROM conversations");
    if (!stmt) return fail(stmt.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = stmt->column_text(0);
      if (!id) return fail(id.error());
      ids.push_back(std::move(*id));
    }
  }
  for (const auto& id : ids) {
    // An early return leaves the marker unwritten, so the whole upgrade can be run again.
    if (auto s = refresh_index(conn, id, IndexMode::kRewrite); !s) return s;
  }
  // Prepared rather than cached, as the statement runs once.
  auto marker = conn.prepare("INSERT INTO settings VALUES (?1,'true',?2)");
  if (!marker) return fail(marker.error());
  marker->bind(1, kRedactionMarkerKey).bind(2, now_ms);
  return marker->run();
}

Result<bool> redaction_upgraded(base::sql::Connection& conn) {
  auto stmt = conn.cached("SELECT EXISTS(SELECT 1 FROM settings WHERE key=?1)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, kRedactionMarkerKey);
  // EXISTS always yields exactly one row, so only a step error needs checking.
  if (auto row = stmt->step(); !row) return fail(row.error());
  return stmt->column_bool(0);
}

std::vector<std::string> redacted_list(std::string_view json_text) {
  std::vector<std::string> items = string_list(json_text);
  // Each item is replaced by redact's output, in the same order.
  for (std::string& item : items) item = redact::redact(item);
  return items;
}

Result<std::optional<std::string>> QuorvelDb::get_conversation_content_hash(std::string_view id) {
  // A deleted conversation is reported like a missing one, as an empty optional.
  auto stmt = conn_.cached(
      "SELECT content_hash FROM conversations WHERE id = ?1 AND soft_deleted = 0 AND "
      "upstream_deleted = 0");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>();
  auto hash = stmt->column_text(0);
  if (!hash) return fail(hash.error());
  return std::optional<std::string>(std::move(*hash));
}

}  // namespace quorvel::store
