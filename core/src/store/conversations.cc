// Storing conversations: the conversation row, its messages with raw and
// redacted texts, the full-text row and content hash; the merge rules for
// web chat captures; per-file stamps and upstream deletion.
//
// Curation columns (display title, flags, note, tags) and `soft_deleted`
// are never written here, so a re-import keeps the user's edits and never
// brings a deleted conversation back into view.
#include <algorithm>
#include <span>

#include "base/json.h"
#include "base/utf8.h"
#include "redact/redact.h"
#include "store/db.h"
#include "store/fts_index.h"
#include "store/ids.h"

namespace quorvel::store {
namespace {

// Widths handed to redact::single_line_label for the title, first user message and preview labels.
constexpr size_t kTitleWidth = 140;
constexpr size_t kFirstUserWidth = 240;
constexpr size_t kPreviewWidth = 180;

// Producers hand over valid UTF-8; a broken text is repaired before it is
// examined character by character.
std::string valid_copy(std::string_view s) { return base::utf8::repair(s); }

// Whitespace-only text counts as blank, so it is never picked as a first user message, title or
// preview.
bool is_blank(std::string_view s) { return base::utf8::trim(s).empty(); }

// Steps over leading white space one decoded character at a time, advancing by the byte length
// decode_at reports; callers pass repaired text (see valid_copy), so decoding stays in step.
std::string_view trim_start(std::string_view s) {
  size_t begin = 0, len = 0;
  while (begin < s.size() && base::utf8::is_white_space(base::utf8::decode_at(s, begin, &len)))
    begin += len;
  return s.substr(begin);
}

// The redacted text of one message: where it lies in the body, and how many
// placeholders its redaction inserted.
struct RedactedSpan {
  // A byte range of Derived::body rather than a view, so the text can still be found after the
  // body string is moved.
  size_t offset = 0, size = 0;
  uint64_t count = 0;
};

// What storing a conversation derives from it before any statement runs.
// The redacted texts are kept once, in the full-text body they make.
struct Derived {
  // Rebuilds the view from the stored offsets on each call, so it stays right after a Derived is
  // moved into a PreparedFile. The view lasts only until body next changes, and `i` must be below
  // redacted.size().
  std::string_view text(size_t i) const {
    return std::string_view(body).substr(redacted[i].offset, redacted[i].size);
  }

  // stable_conversation_id of the source and external id, so a re-import of the same conversation
  // lands on the same row.
  std::string id;
  // derive leaves it 0; upsert_in and store_file set it just before writing.
  int64_t now = 0;  // the time it is written at
  std::string body;
  std::vector<RedactedSpan> redacted;  // one per message, in order
  // Sum of every message's placeholder count, written to the conversation row.
  int64_t redacted_total = 0;
  std::string first_user_label;
  std::string title_label;
  std::string preview_label;
  std::string warnings_json;
  // The content hash and full-text title and note, when made beforehand.
  std::optional<IndexForm> index;
};

// The roles of a conversation's messages beside their redacted texts.
class DerivedTexts final : public MessageTexts {
 public:
  // Holds references only, so it must not outlive the conversation and Derived it was built from.
  // Roles come from the ingest messages and texts from the redacted body, so it still works after
  // release_raw_texts has emptied the raw texts.
  DerivedTexts(const IngestConversation& c, const Derived& d) : messages_(c.messages), d_(d) {}
  size_t size() const override { return d_.redacted.size(); }
  std::string_view role(size_t i) const override { return messages_[i].role; }
  std::string_view text(size_t i) const override { return d_.text(i); }

 private:
  const std::vector<IngestMessage>& messages_;
  const Derived& d_;
};

// Frees the raw texts of messages whose rows are written: while the
// full-text row of a large conversation is built, its texts are then held
// once, as the body, not twice.
void release_raw_texts(std::vector<IngestMessage>& messages) {
  // Swapping with an empty string gives the buffer back, where clear() could keep the capacity.
  // Roles and other fields are left in place, and DerivedTexts still reads them.
  for (IngestMessage& m : messages) std::string().swap(m.text);
}

// Redacts every message into the body, which is sized for texts that do not
// grow much, so that it is not copied while it grows.
void redact_into_body(const IngestConversation& c, Derived& d) {
  // Expected size is each raw text plus one byte, with a sixteenth more for placeholders that
  // lengthen a text. Texts of 1000 and 600 bytes give 1602, so 1602 + 100 = 1702 bytes are
  // reserved.
  size_t expected = 0;
  for (const auto& m : c.messages) expected += m.text.size() + 1;
  d.body.reserve(expected + expected / 16);
  d.redacted.reserve(c.messages.size());
  for (const auto& m : c.messages) {
    redact::Redaction red = redact::redact_with_count(m.text);
    append_to_body(d.body, red.text);
    // The redacted text is taken as the last red.text.size() bytes of the body once appended, so
    // its offset is the new body size minus that length.
    d.redacted.push_back({d.body.size() - red.text.size(), red.text.size(), red.count});
    d.redacted_total += static_cast<int64_t>(red.count);
  }
}

// The title label comes from the producer's title, else the first user label, else the source id
// and external id. The preview takes the last message whose redacted text is not blank, else the
// first user label. For messages [user "", user "hello", assistant "hi"] with a blank title, the
// first user label and the title come from "hello" and the preview from "hi".
Derived derive(const IngestConversation& c) {
  Derived d;
  d.id = stable_conversation_id(c.source_id, c.external_id);
  redact_into_body(c, d);
  for (size_t i = 0; i < c.messages.size(); ++i) {
    if (c.messages[i].role == "user" && !is_blank(d.text(i))) {
      d.first_user_label = redact::single_line_label(d.text(i), kFirstUserWidth);
      break;
    }
  }
  const std::string title = valid_copy(c.title);
  d.title_label = redact::single_line_label(is_blank(title) ? d.first_user_label : title,
                                            kTitleWidth);
  // Both labels can be empty, for example for an untitled conversation whose user messages are all
  // blank.
  if (d.title_label.empty()) {
    d.title_label = std::string(c.source_id.as_str()) + " " + c.external_id;
  }
  std::string_view last_text = d.first_user_label;
  // `i-- > 0` tests before decrementing, so an empty message list runs no iteration and the size_t
  // never wraps.
  for (size_t i = d.redacted.size(); i-- > 0;) {
    if (!is_blank(d.text(i))) {
      last_text = d.text(i);
      break;
    }
  }
  d.preview_label = redact::single_line_label(last_text, kPreviewWidth);
  d.warnings_json = base::json::dump_compact(nlohmann::json(c.warnings));
  return d;
}

// The display title and note the user gave a stored conversation; empty
// for one not stored yet.
struct Curation {
  std::string display_title, note;
};

// A conversation not stored yet yields empty strings, and a NULL display title also reads as empty
// through COALESCE.
Result<Curation> read_curation(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached("SELECT COALESCE(display_title,''),user_note FROM conversations WHERE id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return Curation{};
  auto display_title = stmt->column_text(0);
  if (!display_title) return fail(display_title.error());
  auto note = stmt->column_text(1);
  if (!note) return fail(note.error());
  return Curation{std::move(*display_title), std::move(*note)};
}

// The columns a web capture is compared with.
struct StoredRow {
  // message_count is the stored column; choose_merge compares it with the capture's count before
  // reading any message.
  int64_t last_message_at = 0;
  int64_t message_count = 0;
  std::string title;
  std::optional<std::string> project_label;
  std::optional<int64_t> source_mtime_ms;
};

// Returns an empty optional when no row has this id; merge_web_capture then writes the capture in
// full.
Result<std::optional<StoredRow>> read_stored_row(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached(
      "SELECT last_message_at, message_count, title, project_label, source_mtime_ms "
      "FROM conversations WHERE id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<StoredRow>();
  StoredRow s;
  auto last = stmt->column_i64(0);
  if (!last) return fail(last.error());
  auto count = stmt->column_i64(1);
  if (!count) return fail(count.error());
  auto title = stmt->column_text(2);
  if (!title) return fail(title.error());
  auto project = stmt->column_opt_text(3);
  if (!project) return fail(project.error());
  auto mtime = stmt->column_opt_i64(4);
  if (!mtime) return fail(mtime.error());
  s.last_message_at = *last;
  s.message_count = *count;
  s.title = std::move(*title);
  s.project_label = std::move(*project);
  s.source_mtime_ms = *mtime;
  return std::optional<StoredRow>(std::move(s));
}

struct StoredMessage {
  std::string role;
  std::string content_raw;
};

// Ordered by seq, which replace_messages sets to each message's index, so stored position i lines
// up with incoming message i.
Result<std::vector<StoredMessage>> read_stored_messages(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached("SELECT role, content_raw FROM messages WHERE conversation_id=? ORDER BY seq");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  std::vector<StoredMessage> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    auto role = stmt->column_text(0);
    if (!role) return fail(role.error());
    auto raw = stmt->column_text(1);
    if (!raw) return fail(raw.error());
    out.push_back({std::move(*role), std::move(*raw)});
  }
}

// Compares role and raw text byte for byte; creation times are not compared.
bool same_message(const StoredMessage& stored, const IngestMessage& incoming) {
  return stored.role == incoming.role && stored.content_raw == incoming.text;
}

// Requires at + incoming.size() <= stored.size(), which both callers check before calling.
bool run_matches_at(std::span<const StoredMessage> stored, size_t at,
                    std::span<const IngestMessage> incoming) {
  for (size_t i = 0; i < incoming.size(); ++i) {
    if (!same_message(stored[at + i], incoming[i])) return false;
  }
  return true;
}

// The stored messages begin with the incoming ones.
bool is_prefix(std::span<const StoredMessage> stored, std::span<const IngestMessage> incoming) {
  return stored.size() >= incoming.size() && run_matches_at(stored, 0, incoming);
}

// The incoming messages occur as one contiguous run of the stored ones.
bool is_window(std::span<const StoredMessage> stored, std::span<const IngestMessage> incoming) {
  if (stored.size() < incoming.size()) return false;
  // Tries every start: 5 stored and 3 incoming messages test starts 0, 1 and 2.
  for (size_t at = 0; at + incoming.size() <= stored.size(); ++at) {
    if (run_matches_at(stored, at, incoming)) return true;
  }
  return false;
}

bool any_timed(const IngestConversation& c) {
  return std::any_of(c.messages.begin(), c.messages.end(),
                     [](const IngestMessage& m) { return m.created_at.has_value(); });
}

// A capture of one untimed user message that starts with the title: the web
// page was read before its messages had loaded.
bool is_title_probe(const IngestConversation& c, const StoredRow& s) {
  // A probe needs the store to hold messages already, exactly one user message with no time, and a
  // title that is not blank once trimmed. Title "Plan trip" with the message "  Plan trip for the
  // week" is a probe; the same message with a timestamp is not.
  if (any_timed(c) || c.messages.size() != 1 || s.message_count == 0) return false;
  if (c.messages[0].role != "user") return false;
  const std::string title = valid_copy(c.title);
  std::string_view trimmed = base::utf8::trim(title);
  if (trimmed.empty()) return false;
  const std::string text = valid_copy(c.messages[0].text);
  return trim_start(text).starts_with(trimmed);
}

// What a web capture does to the stored copy.
enum class Merge { kNothing, kTitleUpdate, kFullWrite, kSameMessages };

// Checks run in order and the first that holds wins. A capture whose source mtime is older than
// that of a stored copy with messages changes nothing. A title probe updates only the title. More
// messages than stored means a full write, without reading the stored messages. With fewer
// messages, the title alone is updated when they are the stored prefix, or when they are untimed,
// non-empty and a contiguous run inside. An empty capture is a prefix.
Result<Merge> choose_merge(base::sql::Connection& conn, const IngestConversation& c,
                           const Derived& d, const StoredRow& s) {
  const auto n = static_cast<int64_t>(c.messages.size());
  const int64_t stored_count = s.message_count;
  if (stored_count != 0 && c.source_mtime_ms && s.source_mtime_ms &&
      *c.source_mtime_ms < *s.source_mtime_ms) {
    return Merge::kNothing;
  }
  if (is_title_probe(c, s)) return Merge::kTitleUpdate;
  if (n > stored_count) return Merge::kFullWrite;
  auto stored = read_stored_messages(conn, d.id);
  if (!stored) return fail(stored.error());
  std::span<const IngestMessage> incoming(c.messages);
  if (n < stored_count) {
    if (is_prefix(*stored, incoming)) return Merge::kTitleUpdate;
    // With 5 stored messages, an untimed capture of messages 2 to 4 only updates the title; if any
    // of them has a created_at, it is written in full.
    if (n != 0 && !any_timed(c) && is_window(*stored, incoming)) return Merge::kTitleUpdate;
    return Merge::kFullWrite;
  }
  // With equal counts a prefix is the whole list, so every role and raw text matches.
  if (is_prefix(*stored, incoming) && s.title == d.title_label &&
      s.project_label == c.project_label) {
    return Merge::kSameMessages;
  }
  return Merge::kFullWrite;
}

// synced_at is set even when the title is unchanged; the full-text row is refreshed only when the
// title label differs from the stored one.
Status update_title(base::sql::Connection& conn, const Derived& d, const StoredRow& s) {
  auto stmt = conn.cached("UPDATE conversations SET title=?,synced_at=? WHERE id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, d.title_label).bind(2, d.now).bind(3, d.id);
  if (auto r = stmt->run(); !r) return r;
  if (d.title_label == s.title) return {};
  return refresh_index(conn, d.id, IndexMode::kRefresh);
}

// The capture repeats the stored messages: only newer times are taken.
Status update_times(base::sql::Connection& conn, const IngestConversation& c, const Derived& d,
                    const StoredRow& s) {
  // Nothing is written, synced_at included, unless the capture's last message time is strictly
  // later and the capture carries a source mtime.
  if (c.last_message_at <= s.last_message_at || !c.source_mtime_ms) return {};
  auto stmt = conn.cached("UPDATE conversations SET last_message_at=?,source_mtime_ms=? WHERE id=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, c.last_message_at).bind(2, *c.source_mtime_ms).bind(3, d.id);
  return stmt->run();
}

// Deletes this conversation's full-text row only when it is soft-deleted or upstream-deleted;
// otherwise the subquery yields NULL and nothing is deleted. merge_web_capture runs it before
// choosing a merge, so even a capture that changes nothing keeps such a conversation out of the
// full-text index.
Status drop_stale_web_index_row(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached(
      "DELETE FROM conversations_fts WHERE rowid=(SELECT m.fts_rowid FROM conversations_fts_map m "
      "JOIN conversations c ON c.id=m.conversation_id WHERE c.id=? AND "
      "(c.soft_deleted OR c.upstream_deleted))");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  return stmt->run();
}

// On conflict every content column is replaced, but the curation columns and soft_deleted are not
// listed, so they keep the user's values. upstream_deleted is overwritten, so a write with false
// clears an earlier upstream deletion.
Status write_conversation_row(base::sql::Connection& conn, const IngestConversation& c,
                              const Derived& d, bool upstream_deleted) {
  auto stmt = conn.cached(
      "INSERT INTO conversations (id, source_id, external_id, source_path, source_mtime_ms, "
      "source_size_bytes, title, project_label, first_user_text, preview_text, message_count, "
      "first_message_at, last_message_at, content_hash, redacted_total, partial_warnings_json, "
      "synced_at, upstream_deleted) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
      "ON CONFLICT(id) DO UPDATE SET upstream_deleted=excluded.upstream_deleted, "
      "source_path=excluded.source_path, source_mtime_ms=excluded.source_mtime_ms, "
      "source_size_bytes=excluded.source_size_bytes, title=excluded.title, "
      "project_label=excluded.project_label, first_user_text=excluded.first_user_text, "
      "preview_text=excluded.preview_text, message_count=excluded.message_count, "
      "first_message_at=excluded.first_message_at, last_message_at=excluded.last_message_at, "
      "content_hash=excluded.content_hash, redacted_total=excluded.redacted_total, "
      "partial_warnings_json=excluded.partial_warnings_json, synced_at=excluded.synced_at");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, d.id).bind(2, c.source_id.as_str()).bind(3, c.external_id)
      .bind(4, c.source_path).bind(5, c.source_mtime_ms).bind(6, c.source_size_bytes)
      .bind(7, d.title_label).bind(8, c.project_label).bind(9, d.first_user_label)
      .bind(10, d.preview_label).bind(11, static_cast<int64_t>(c.messages.size()))
      .bind(12, c.first_message_at).bind(13, c.last_message_at).bind(14, "")
      .bind(15, d.redacted_total).bind(16, d.warnings_json).bind(17, d.now)
      .bind(18, upstream_deleted);
  return stmt->run();
}

// All of the conversation's message rows are deleted and rewritten with seq 0..n-1, so a shorter
// list leaves no stale tail. Each row gets redaction_version 5, which read_pack_material's
// redaction_version>=5 test recognizes.
Status replace_messages(base::sql::Connection& conn, const IngestConversation& c,
                        const Derived& d) {
  auto del = conn.cached("DELETE FROM messages WHERE conversation_id = ?1");
  if (!del) return fail(del.error());
  del->bind(1, d.id);
  if (auto r = del->run(); !r) return r;
  auto insert = conn.cached(
      "INSERT INTO messages (conversation_id, seq, role, content_raw, content_redacted, "
      "redacted_count, created_at,redaction_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7,5)");
  if (!insert) return fail(insert.error());
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const IngestMessage& m = c.messages[i];
    // The cached statement is reused for each message, so it is reset before it is bound again.
    insert->reset();
    insert->bind(1, d.id).bind(2, static_cast<int64_t>(i)).bind(3, m.role)
        .bind_borrowed(4, m.text).bind_borrowed(5, d.text(i))
        .bind(6, static_cast<int64_t>(d.redacted[i].count)).bind(7, m.created_at);
    if (auto r = insert->run(); !r) return r;
  }
  return {};
}

// Writes the conversation, its messages and its full-text row. The raw
// texts of `releasable` (the caller's own copy of the messages, or null) are
// freed once the message rows hold them.
Status full_write(base::sql::Connection& conn, const IngestConversation& c, const Derived& d,
                  bool upstream_deleted, std::vector<IngestMessage>* releasable) {
  // Order matters. The conversation row comes before its messages, and the raw texts are freed
  // only after the message rows have been written from them. The full-text row is built last from
  // the body, with the prepared index form when prepare_file made one.
  if (auto r = write_conversation_row(conn, c, d, upstream_deleted); !r) return r;
  if (auto r = replace_messages(conn, c, d); !r) return r;
  if (releasable) release_raw_texts(*releasable);
  return index_messages(conn, d.id, DerivedTexts(c, d), d.body,
                        d.index ? &*d.index : nullptr);
}

Status merge_web_capture(base::sql::Connection& conn, const IngestConversation& c, const Derived& d,
                         bool upstream_deleted, std::vector<IngestMessage>* releasable) {
  if (auto r = drop_stale_web_index_row(conn, d.id); !r) return r;
  auto stored = read_stored_row(conn, d.id);
  if (!stored) return fail(stored.error());
  // With no stored row, a first capture is written in full without choosing a merge.
  if (!*stored) return full_write(conn, c, d, upstream_deleted, releasable);
  auto merge = choose_merge(conn, c, d, **stored);
  if (!merge) return fail(merge.error());
  switch (*merge) {
    case Merge::kNothing: return {};
    case Merge::kTitleUpdate: return update_title(conn, d, **stored);
    case Merge::kSameMessages: return update_times(conn, c, d, **stored);
    case Merge::kFullWrite: break;
  }
  return full_write(conn, c, d, upstream_deleted, releasable);
}

// Stores a derived conversation: a web chat capture merged with the stored
// copy, any other written in full.
Status write_derived(base::sql::Connection& conn, const IngestConversation& c, const Derived& d,
                     bool upstream_deleted, std::vector<IngestMessage>* releasable) {
  // Cloud sources are web chat captures and go through the merge rules; other sources are
  // rewritten every time.
  return c.source_id.is_cloud() ? merge_web_capture(conn, c, d, upstream_deleted, releasable)
                                : full_write(conn, c, d, upstream_deleted, releasable);
}

// Puts a conversation that continues a handoff into the task thread of the
// conversation handed off.
Status link_handoff_continuation(base::sql::Connection& conn, base::Clock& clock,
                                 std::string_view conversation_id, SourceId source,
                                 const std::optional<std::string>& handoff_id) {
  // Only a failure is passed on; the value link_in returns is dropped.
  auto linked = link_in(conn, clock, conversation_id, source, handoff_id);
  if (!linked) return fail(linked.error());
  return {};
}

bool has_warning(const IngestConversation& c, std::string_view warning) {
  return std::find(c.warnings.begin(), c.warnings.end(), warning) != c.warnings.end();
}

// An external id missing from the session map counts as not deleted.
bool deleted_upstream(const SessionMap& sessions, std::string_view external_id) {
  auto it = sessions.find(external_id);
  return it != sessions.end() && it->second.metadata.deleted;
}

// The VALUES list is positional, so it relies on source_files having the columns source_id,
// source_path, mtime_ms, size_bytes, content_blake3, meta_hash and updated_at in that order. A
// second stamp for the same source and path replaces everything but that key.
Status write_stamp(base::sql::Connection& conn, const SourceFileStamp& s, int64_t now) {
  auto stmt = conn.cached(
      "INSERT INTO source_files VALUES (?,?,?,?,?,?,?) ON CONFLICT(source_id,source_path) DO UPDATE SET\n"
      "            mtime_ms=excluded.mtime_ms,size_bytes=excluded.size_bytes,"
      "content_blake3=excluded.content_blake3,meta_hash=excluded.meta_hash,"
      "updated_at=excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, s.source_id.as_str()).bind(2, s.source_path).bind(3, s.mtime_ms)
      .bind(4, s.size_bytes).bind(5, s.content_blake3).bind(6, s.meta_hash).bind(7, now);
  return stmt->run();
}

// Meant for SELECT EXISTS queries, which always return one row; no row at all is reported as an
// error rather than as false.
Result<bool> query_exists(base::sql::Statement& stmt) {
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return fail("query returned no rows");
  return stmt.column_bool(0);
}

Result<bool> is_stored(base::sql::Connection& conn, std::string_view id) {
  auto stmt = conn.cached("SELECT EXISTS(SELECT 1 FROM conversations WHERE id=?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  return query_exists(*stmt);
}

// Source id and path are not compared, because both stamps are for the same file.
bool same_state(const SourceFileStamp& a, const SourceFileStamp& b) {
  return a.mtime_ms == b.mtime_ms && a.size_bytes == b.size_bytes &&
         a.content_blake3 == b.content_blake3 && a.meta_hash == b.meta_hash;
}

// Whether `stored`, what the store holds for a file now, was stored by
// another writer since `expected` was read and is at least as new as `ours`.
// An agent's file changes forward in time, so the later modification time
// marks the newer state; at the same time the stored state stays, and the
// next scan mends it if it disagrees with the file.
bool newer_stored_meanwhile(const std::optional<SourceFileStamp>& stored,
                            const std::optional<SourceFileStamp>& expected,
                            const SourceFileStamp& ours) {
  // With no stored stamp there is nothing to lose, so the write goes ahead.
  if (!stored) return false;
  // A stored stamp equal to the expected one means no other writer stored anything in between.
  // With no expected stamp, any stored one counts as stored meanwhile.
  if (expected && same_state(*stored, *expected)) return false;
  // If ours has mtime 2000, a stamp stored meanwhile at 2000 or later wins and store_file skips
  // the file; one at 1500 is overwritten.
  return stored->mtime_ms >= ours.mtime_ms;
}

}  // namespace

// One conversation of a prepared file.
struct PreparedFile::Conversation {
  IngestConversation c;
  Derived d;
  // Such a conversation is written only when its id is not stored yet, and never as deleted
  // upstream.
  bool metadata_only = false;     // known only from an index entry: seeded
  // Set only for conversations that are not metadata-only, from the session map's deleted flag.
  bool upstream_deleted = false;  // by the source's index
  // Looked up only for conversations that are neither metadata-only nor deleted upstream.
  std::optional<std::string> handoff_id;  // the handoff it continues
};

PreparedFile::PreparedFile(SourceFileStamp stamp) : stamp_(std::move(stamp)) {}
PreparedFile::PreparedFile(PreparedFile&&) noexcept = default;
PreparedFile& PreparedFile::operator=(PreparedFile&&) noexcept = default;
PreparedFile::~PreparedFile() = default;
size_t PreparedFile::conversation_count() const { return conversations_.size(); }
// Makes store_file compare the stamp stored at write time with `stored`, the one the caller read
// earlier; nullopt records that no stamp was stored then.
void PreparedFile::expect_stored(std::optional<SourceFileStamp> stored) {
  expects_stored_ = true;
  expected_stored_ = std::move(stored);
}

// No index form is prepared and no raw texts are released: the caller's conversation is const and
// stays whole. Returns the conversation id.
Result<std::string> QuorvelDb::upsert_in(base::sql::Connection& conn, const IngestConversation& c,
                                         bool upstream_deleted) {
  Derived d = derive(c);
  d.now = clock_->now_ms();
  if (auto r = write_derived(conn, c, d, upstream_deleted, /*releasable=*/nullptr); !r) {
    return fail(r.error());
  }
  return std::move(d.id);
}

Result<std::string> QuorvelDb::seed_metadata_in(base::sql::Connection& conn,
                                                const IngestConversation& c) {
  // An existing conversation is left untouched and its id returned; only a new one is written,
  // marked as not deleted upstream.
  std::string id = stable_conversation_id(c.source_id, c.external_id);
  auto exists = is_stored(conn, id);
  if (!exists) return fail(exists.error());
  if (*exists) return id;
  return upsert_in(conn, c, /*upstream_deleted=*/false);
}

// Each conversation goes to derive_hook_, which may change it. Its flags are then set from its
// warnings and the session map, and it is derived. Its index form is built with the stored display
// title and note, so the full-text row keeps the user's curation.
Result<PreparedFile> QuorvelDb::prepare_file(SourceFileStamp stamp,
                                             std::vector<IngestConversation> conversations,
                                             const SessionMap& sessions) {
  PreparedFile file(std::move(stamp));
  file.conversations_.reserve(conversations.size());
  for (IngestConversation& c : conversations) {
    if (derive_hook_) derive_hook_(c);
    PreparedFile::Conversation p;
    p.metadata_only = has_warning(c, kMetadataPreviewOnly);
    p.upstream_deleted = !p.metadata_only && deleted_upstream(sessions, c.external_id);
    if (!p.metadata_only && !p.upstream_deleted) p.handoff_id = carried_handoff_id(c);
    p.d = derive(c);
    auto curation = read_curation(conn_, p.d.id);
    if (!curation) return fail(curation.error());
    // DerivedTexts reads c in place, so the index form is made before c is moved into the prepared
    // conversation.
    p.d.index = make_index_form(p.d.title_label, std::move(curation->display_title),
                                std::move(curation->note), c.project_label.value_or(""),
                                DerivedTexts(c, p.d));
    p.c = std::move(c);
    file.conversations_.push_back(std::move(p));
  }
  return file;
}

// Returns false, writing nothing, when another writer has stored a state of the file at least as
// new. Otherwise it writes every conversation and then the file stamp in one nested transaction
// and returns true. Any error returns before the commit.
Result<bool> QuorvelDb::store_file(PreparedFile file) {
  auto tx = base::sql::Transaction::begin_nested(conn_);
  if (!tx) return fail(tx.error());
  if (file.expects_stored_) {
    auto stored = stored_file_stamp(file.stamp_.source_id, file.stamp_.source_path);
    if (!stored) return fail(stored.error());
    if (newer_stored_meanwhile(*stored, file.expected_stored_, file.stamp_)) return false;
  }
  auto write_all = [&]() -> Status {
    for (PreparedFile::Conversation& p : file.conversations_) {
      // Each conversation is stamped with the time it is actually written, read inside the
      // transaction.
      p.d.now = clock_->now_ms();
      if (p.metadata_only) {
        auto exists = is_stored(conn_, p.d.id);
        if (!exists) return fail(exists.error());
        if (*exists) continue;
        if (auto r = write_derived(conn_, p.c, p.d, false, /*releasable=*/nullptr); !r) return r;
        continue;
      }
      // Passing the prepared copy's messages lets full_write free their raw texts once the message
      // rows are written; the prepared file is consumed here.
      if (auto r = write_derived(conn_, p.c, p.d, p.upstream_deleted, &p.c.messages); !r) return r;
      // A conversation deleted upstream joins no handoff thread.
      if (p.upstream_deleted) continue;
      if (auto r = link_handoff_continuation(conn_, *clock_, p.d.id, p.c.source_id, p.handoff_id);
          !r) {
        return r;
      }
    }
    // The stamp is written last, so it is never written when storing any conversation fails.
    return write_stamp(conn_, file.stamp_, clock_->now_ms());
  };
  if (auto r = write_all(); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return true;
}

Status QuorvelDb::import_file(const SourceFileStamp& stamp,
                              std::vector<IngestConversation> conversations,
                              const SessionMap& sessions) {
  auto prepared = prepare_file(stamp, std::move(conversations), sessions);
  if (!prepared) return fail(prepared.error());
  // A false from store_file, meaning a skipped file, still counts as success here.
  if (auto stored = store_file(std::move(*prepared)); !stored) return fail(stored.error());
  return {};
}

// Compares mtime, size and meta hash but not content_blake3; file_matches compares the content
// hash too.
Result<bool> QuorvelDb::file_stamp_matches(SourceId source, std::string_view source_path,
                                           int64_t mtime_ms, int64_t size_bytes,
                                           std::string_view meta_hash) {
  auto stmt = conn_.cached(
      "SELECT EXISTS(SELECT 1 FROM source_files WHERE source_id=? AND source_path=? AND "
      "mtime_ms=? AND size_bytes=? AND meta_hash=?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, source.as_str()).bind(2, source_path).bind(3, mtime_ms).bind(4, size_bytes)
      .bind(5, meta_hash);
  return query_exists(*stmt);
}

Result<bool> QuorvelDb::file_matches(const SourceFileStamp& s) {
  auto stmt = conn_.cached(
      "SELECT EXISTS(SELECT 1 FROM source_files WHERE source_id=? AND source_path=? AND "
      "mtime_ms=? AND size_bytes=? AND content_blake3=? AND meta_hash=?)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, s.source_id.as_str()).bind(2, s.source_path).bind(3, s.mtime_ms)
      .bind(4, s.size_bytes).bind(5, s.content_blake3).bind(6, s.meta_hash);
  return query_exists(*stmt);
}

// Returns an empty optional when the file was never stamped; the source and path in the result are
// the arguments.
Result<std::optional<SourceFileStamp>> QuorvelDb::stored_file_stamp(SourceId source,
                                                                     std::string_view source_path) {
  auto stmt = conn_.cached(
      "SELECT mtime_ms,size_bytes,content_blake3,meta_hash FROM source_files WHERE source_id=? AND "
      "source_path=?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, source.as_str()).bind(2, source_path);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<SourceFileStamp>();
  auto mtime = stmt->column_i64(0);
  if (!mtime) return fail(mtime.error());
  auto size = stmt->column_i64(1);
  if (!size) return fail(size.error());
  auto content = stmt->column_text(2);
  if (!content) return fail(content.error());
  auto meta = stmt->column_text(3);
  if (!meta) return fail(meta.error());
  return std::optional<SourceFileStamp>(SourceFileStamp{
      source, std::string(source_path), *mtime, *size, std::move(*content), std::move(*meta)});
}

Status QuorvelDb::mark_upstream_deleted(SourceId source, std::string_view external_id) {
  auto tx = base::sql::Transaction::begin_nested(conn_);
  if (!tx) return fail(tx.error());
  const std::string id = stable_conversation_id(source, external_id);
  // The upstream_deleted=0 guard means a repeated call changes no row.
  auto mark = conn_.cached("UPDATE conversations SET upstream_deleted=1 WHERE id=? AND upstream_deleted=0");
  if (!mark) return fail(mark.error());
  mark->bind(1, id);
  if (auto r = mark->run(); !r) return r;
  // No row changed, so the id is either not stored or already marked, and the index row and stamp
  // are left alone.
  if (conn_.changes() == 0) return tx->commit();
  if (auto r = drop_index_row(conn_, id); !r) return r;
  // The subquery still finds the conversation's source_path, because the row was only marked, not
  // deleted. Removing the stamp makes file_matches and file_stamp_matches false for that file.
  // There is one stamp per source and path, so it is removed even if the file holds other
  // conversations.
  auto unstamp = conn_.cached(
      "DELETE FROM source_files WHERE source_id=?1 AND source_path=(SELECT source_path FROM "
      "conversations WHERE id=?2)");
  if (!unstamp) return fail(unstamp.error());
  unstamp->bind(1, source.as_str()).bind(2, id);
  if (auto r = unstamp->run(); !r) return r;
  return tx->commit();
}

}  // namespace quorvel::store
