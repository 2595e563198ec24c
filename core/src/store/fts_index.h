// The full-text row and content hash of a conversation.
//
// `refresh_index` recomputes both from the stored rows, inside the caller's
// transaction; in rewrite mode it also re-redacts every message with the
// current rules. `index_messages` does the same from messages the caller has
// just stored and still holds, without reading them back, and writes the
// body it is given without copying it; its hash and title texts can be made
// beforehand (`make_index_form`), outside the transaction that writes them. The body is the messages' redacted
// texts joined by `append_to_body`. `upgrade_redaction` rewrites the whole
// store once (run by the schema upgrade while the marker `fts_redacted_v5`
// is absent).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "base/sqlite.h"

namespace quorvel::store {

enum class IndexMode { kRefresh, kRewrite };

Status refresh_index(base::sql::Connection& conn, std::string_view conversation_id, IndexMode mode);

// The role and redacted text of each message a caller holds, in seq order.
class MessageTexts {
 public:
  virtual size_t size() const = 0;
  virtual std::string_view role(size_t i) const = 0;
  virtual std::string_view text(size_t i) const = 0;

 protected:
  ~MessageTexts() = default;
};

// What the full-text row and the content hash of a conversation are made of
// besides its body, computed before the conversation is written, for the
// fields it had then: the title and project label it is written with, and
// the display title and note the user gave it.
struct IndexForm {
  std::string title, display_title, note, project_label;  // the fields it was made for
  std::string content_hash, title_text, note_text;
};

// The form of a conversation with these fields and `messages`.
IndexForm make_index_form(std::string title, std::string display_title, std::string note,
                          std::string project_label, const MessageTexts& messages);

// `refresh_index` for a conversation whose stored messages are `messages`,
// with `body` their texts joined by `append_to_body`. A `form` made for the
// fields the stored row has is used as it is; otherwise (none given, or the
// row changed since it was made) the hash and texts are computed here.
Status index_messages(base::sql::Connection& conn, std::string_view conversation_id,
                      const MessageTexts& messages, std::string_view body,
                      const IndexForm* form = nullptr);

// Appends one message's text to a full-text body, after a line feed when the
// body is not empty.
void append_to_body(std::string& body, std::string_view text);
// Drops the conversation's full-text row, if any; the map row and the
// content hash stay.
Status drop_index_row(base::sql::Connection& conn, std::string_view conversation_id);
Status upgrade_redaction(base::sql::Connection& conn, int64_t now_ms);
// The settings key that marks `upgrade_redaction` as done.
inline constexpr const char* kRedactionMarkerKey = "fts_redacted_v5";
// Whether the marker is stored.
Result<bool> redaction_upgraded(base::sql::Connection& conn);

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
  base::Blake3 hasher_;
};

}  // namespace quorvel::store
