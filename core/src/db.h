// The store handle.
//
// QuorvelDb owns one SQLite connection to `quorvel.db` (multi-thread mode:
// one thread at a time) and the absolute path it was opened with. Every
// store operation is a method on it; the methods are implemented in one
// file per concern (schema, settings, conversations, search, curation,
// sources, threads, handoffs, cards, snapshot, cloud).
//
// `open_read_write` creates missing directories (0700) and the file (0600),
// refuses symbolic links, hard-linked and non-regular files, sets the
// pragmas, keeps the write-ahead log persistent and brings the schema up to
// date in one immediate transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "files.h"
#include "ingest.h"
#include "model.h"
#include "sqlite.h"

namespace quorvel {

namespace db {
inline constexpr const char* kDbFileName = "quorvel.db";

// QUORVEL_DATA_DIR (trimmed) when set and not blank, else `Quorvel` in the
// per-user application data folder (or in the home folder).
Result<std::filesystem::path> default_data_dir();
Result<std::filesystem::path> default_db_path();
}  // namespace db

// An edit of a nullable column: left out (nullopt), cleared (an empty inner
// value) or set to a value.
template <typename T>
using Clearable = std::optional<std::optional<T>>;

// Listing and search (search.cc) ------------------------------------------

struct ConversationListQuery {
  std::optional<std::string> search;  // blank counts as absent
  std::optional<SourceId> source_id;
  bool pinned_only = false;
  bool favorited_only = false;
  bool include_archived = false;
  size_t limit = 150;  // the list clamps it to 1..500
};

namespace db {
// The 20 summary columns, in `map_summary_row` order, selected from
// "conversations c"; every summary read starts with this text.
extern const std::string_view kSummaryColumns;
// Maps one row of `kSummaryColumns`; a value of another storage type than
// expected fails the read.
Result<ConversationSummary> map_summary_row(const sql::Statement& row);
// A case-insensitive (ASCII) substring LIKE pattern for `token`, to be used
// with ESCAPE '\': backslash, "%" and "_" match literally.
std::string escape_like(std::string_view token);
}  // namespace db

// Curation (curation.cc) ---------------------------------------------------

// One call's edits; a field left out leaves its column unchanged.
struct CurationUpdate {
  // A text is trimmed; a blank text clears the title like the cleared state.
  Clearable<std::string> display_title;
  std::optional<bool> pinned;
  std::optional<bool> favorited;
  std::optional<bool> archived;
  std::optional<std::string> user_note;  // stored as given; empty clears
  std::optional<std::vector<std::string>> tags;
};

// Source state (source_state.cc) ------------------------------------------

// What a scan or a status refresh learned about a source; only the values
// given are written.
struct SourceRuntimeStatus {
  std::optional<bool> install_detected;
  std::optional<bool> mcp_configured;
  std::optional<int64_t> last_scan_at;
  Clearable<std::string> last_error_code;
};

class QuorvelDb {
 public:
  static Result<QuorvelDb> open_read_write(const std::filesystem::path& path);

  QuorvelDb(QuorvelDb&&) noexcept = default;
  QuorvelDb& operator=(QuorvelDb&&) noexcept = default;

  // Creates or upgrades the schema in one immediate transaction.
  Status init_schema();

  const std::filesystem::path& path() const { return path_; }
  sql::Connection& conn() { return conn_; }
  Clock& clock() { return *clock_; }
  // Tests fix the time the store sees.
  void set_clock(Clock& clock) { clock_ = &clock; }

  // Settings (settings.cc) ------------------------------------------------
  // The user's settings with defaults and clamps; an unreadable stored value
  // reads as its default. Fails only on a store error.
  Result<DesktopSettings> get_settings();
  // Writes locale, autostart, desensitize default, always preview and the
  // clamped max chars in one immediate transaction, with one update time.
  // The first-preview flag is not written here.
  Status save_settings(const DesktopSettings& settings);

  // Conversation storage (conversations.cc) -------------------------------
  // `upsert_in` and `seed_metadata_in` run inside the caller's transaction on
  // `conn` and open none; the rows, the full-text row and the content hash
  // are complete when they return. Web chat captures are merged with the
  // stored copy so that a partial capture never replaces a fuller one.
  Result<std::string> upsert_in(sql::Connection& conn, const IngestConversation& conversation,
                                bool upstream_deleted);
  // Stores the conversation only when its id is not stored yet.
  Result<std::string> seed_metadata_in(sql::Connection& conn,
                                       const IngestConversation& conversation);
  // Stores every conversation of one source file and the file's stamp in one
  // immediate transaction: on error nothing of the file is stored and the
  // old stamp stays. The stamp is written even when there is no conversation.
  Status import_file(const SourceFileStamp& stamp,
                     const std::vector<IngestConversation>& conversations,
                     const sources::SessionMap& sessions);
  // Whether `source_files` holds exactly these values (content hash aside).
  Result<bool> file_stamp_matches(SourceId source, std::string_view source_path, int64_t mtime_ms,
                                  int64_t size_bytes, std::string_view meta_hash);
  // Whether `source_files` holds exactly this stamp, content hash included.
  Result<bool> file_matches(const SourceFileStamp& stamp);
  // Marks the conversation deleted at its source, drops its full-text row and
  // its file's stamp; a no-op for an unknown or already marked conversation.
  Status mark_upstream_deleted(SourceId source, std::string_view external_id);

  // Full-text index and content hash (fts_index.cc) -----------------------
  // The "v2:" content hash of a live conversation; none when it is absent,
  // soft-deleted or deleted upstream.
  Result<std::optional<std::string>> get_conversation_content_hash(std::string_view id);

  // Listing and search (search.cc) ----------------------------------------
  // Live conversations, pinned first then newest; a non-blank search text
  // searches instead (scores dropped).
  Result<std::vector<ConversationSummary>> list_conversations(const ConversationListQuery& query);
  // Full-text search (every token a phrase, bm25 with title 4, note 2, body 1)
  // when every token has at least 3 characters and something matches, else a
  // substring search scoring 4.0 for a title hit of the first token and 1.0
  // otherwise. `keep` wins over `exclude`. Of `filters` only the pinned,
  // favourite and archived fields are read; without filters archived
  // conversations are included. At most min(limit, 500) results.
  Result<std::vector<SearchCandidate>> search_filtered(std::string_view text,
                                                       std::optional<SourceId> keep,
                                                       std::optional<SourceId> exclude,
                                                       size_t limit,
                                                       const ConversationListQuery* filters);
  Result<std::optional<ConversationSummary>> get_conversation_summary(std::string_view id);
  // The summary and every message in `seq` order (two reads, no transaction).
  Result<std::optional<ConversationDetail>> get_conversation_detail(std::string_view id);

  // Curation (curation.cc) ------------------------------------------------
  // Neither call checks that the conversation exists; both are one immediate
  // transaction. A display title or note edit refreshes the full-text row
  // and the content hash.
  Status update_conversation_curation(std::string_view id, const CurationUpdate& update);
  // Sets `soft_deleted` (never cleared again) and drops the full-text row.
  Status soft_delete_conversation(std::string_view id);

  // Source state (source_state.cc) ----------------------------------------
  // Always the 12 sources in SourceId order, with their live conversation
  // counts; a missing row reads as off, not detected, not configured.
  Result<std::vector<AppSourceInfo>> list_sources_filtered();
  // Up to four single-row updates without a transaction: the first failure
  // ends the call and the updates before it stay.
  Status update_source_runtime_status(SourceId source, const SourceRuntimeStatus& status);
  // A push-only source cannot be switched on: "source_push_only".
  Status set_source_enabled(SourceId source, bool enabled);
  Status save_extension_id(std::string_view extension_id);
  // None when absent or not a JSON string.
  Result<std::optional<std::string>> get_saved_extension_id();
  // None when absent or not a JSON integer in the signed 64-bit range.
  Result<std::optional<int64_t>> get_extension_heartbeat();

 private:
  QuorvelDb(std::filesystem::path path, sql::Connection conn)
      : path_(std::move(path)), conn_(std::move(conn)) {}

  std::filesystem::path path_;
  sql::Connection conn_;
  Clock* clock_ = &system_clock();
  // Only the context server's snapshot handle has one; removed with the handle.
  std::optional<TempDir> snapshot_dir_;
};

}  // namespace quorvel
