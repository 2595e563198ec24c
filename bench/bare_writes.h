// The rows a scan stores for one conversation, written with bare prepared
// statements: the floor the store's own writes are measured against. The
// conversation row, every message with its raw and redacted text, and its
// full-text row (the body the redacted texts joined by line feeds); no
// labels, hashes or redaction computed here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "bench_util.h"
#include "redact/redact.h"
#include "store/ids.h"
#include "store/ingest.h"

namespace quorvel::bench {

// Writes `c` on `conn`, inside the caller's transaction; `redacted[j]` is
// the redaction of message j.
inline void write_bare_conversation(base::sql::Connection& conn, const store::IngestConversation& c,
                                    const std::vector<redact::Redaction>& redacted) {
  const std::string id = store::stable_conversation_id(c.source_id, c.external_id);
  auto row = must(
      conn.cached("INSERT INTO conversations (id, source_id, external_id, source_path, "
                  "source_mtime_ms, source_size_bytes, title, project_label, first_user_text, "
                  "preview_text, message_count, first_message_at, last_message_at, "
                  "content_hash, redacted_total, partial_warnings_json, synced_at, "
                  "upstream_deleted) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,'[]',1,0)"),
      "conversation");
  const std::string_view first = redacted.empty() ? std::string_view() : redacted.front().text;
  const std::string_view last = redacted.empty() ? std::string_view() : redacted.back().text;
  row.bind(1, id).bind(2, c.source_id.as_str()).bind(3, c.external_id).bind(4, c.source_path)
      .bind(5, c.source_mtime_ms).bind(6, c.source_size_bytes).bind(7, c.title)
      .bind(8, c.project_label).bind(9, first.substr(0, 240)).bind(10, last.substr(0, 180))
      .bind(11, static_cast<int64_t>(c.messages.size())).bind(12, c.first_message_at)
      .bind(13, c.last_message_at).bind(14, "v2:0123456789abcdef0123456789abcdef");
  must(row.run(), "conversation");
  auto message = must(
      conn.cached("INSERT INTO messages (conversation_id, seq, role, content_raw, "
                  "content_redacted, redacted_count, created_at, redaction_version) "
                  "VALUES (?,?,?,?,?,?,?,5)"),
      "message");
  std::string body;
  for (size_t i = 0; i < c.messages.size(); ++i) {
    const store::IngestMessage& m = c.messages[i];
    message.reset();
    message.bind(1, id).bind(2, static_cast<int64_t>(i)).bind(3, m.role).bind(4, m.text)
        .bind(5, redacted[i].text).bind(6, static_cast<int64_t>(redacted[i].count))
        .bind(7, m.created_at);
    must(message.run(), "message");
    if (!body.empty()) body.push_back('\n');
    body += redacted[i].text;
  }
  auto map = must(conn.cached("INSERT INTO conversations_fts_map(conversation_id) VALUES (?)"),
                  "map");
  map.bind(1, id);
  must(map.run(), "map");
  auto fts = must(conn.cached("INSERT INTO conversations_fts(rowid, conversation_id, source_id, "
                              "title_text, note_text, body_text) VALUES (?,?,?,?,'',?)"),
                  "full-text row");
  fts.bind(1, conn.last_insert_rowid()).bind(2, id).bind(3, c.source_id.as_str())
      .bind(4, c.title + " " + c.project_label.value_or("")).bind(5, body);
  must(fts.run(), "full-text row");
}

}  // namespace quorvel::bench
