// The full-text row and content hash of a conversation.
//
// `refresh_index` recomputes both from the stored rows, inside the caller's
// transaction; in rewrite mode it also re-redacts every message with the
// current rules. `upgrade_redaction` rewrites the whole store once (run by
// the schema upgrade while the marker `fts_redacted_v5` is absent).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "hash.h"
#include "sqlite.h"

namespace quorvel::db {

enum class IndexMode { kRefresh, kRewrite };

Status refresh_index(sql::Connection& conn, std::string_view conversation_id, IndexMode mode);
// Drops the conversation's full-text row, if any; the map row and the
// content hash stay.
Status drop_index_row(sql::Connection& conn, std::string_view conversation_id);
Status upgrade_redaction(sql::Connection& conn, int64_t now_ms);

// A stored JSON array of strings, each redacted; anything else is the empty
// list.
std::vector<std::string> redacted_list(std::string_view json_text);

// Incremental "v2:" content hash over the fields that a memory card depends
// on: title, display title, note, message count, then each message's role
// and redacted text.
class ContentHasher {
 public:
  ContentHasher(std::string_view title, std::string_view display_title, std::string_view note,
                uint64_t message_count);
  void add_message(std::string_view role, std::string_view text);
  std::string finish() const;

 private:
  void add_field(std::string_view s);
  Blake3 hasher_;
};

}  // namespace quorvel::db
