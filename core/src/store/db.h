// store/: the one SQLite store every program shares. The handle, schema and
// migrations; the records and their ids; settings, conversations, full-text
// search, curation, source state, task threads, handoffs, memory cards, web
// captures, and the context server's read-only handle. Built on redact/ and
// base/; the scanner, packs and client editing sit above it and call it.
//
// The store handle.
//
// QuorvelDb owns one SQLite connection to `quorvel.db` (multi-thread mode:
// one thread at a time) and the absolute path it was opened with. Every
// store operation is a method on it; the methods are implemented in one
// file per concern (schema, settings, conversations, full-text index,
// listing and reads, full-text search, substring search, curation, sources,
// threads, handoffs, cards, cloud, context reads), named below by group.
//
// `open_read_write` creates missing directories (0700) and the file (0600),
// refuses symbolic links, hard-linked and non-regular files, sets the
// pragmas, keeps the write-ahead log persistent and brings the schema up to
// date in one immediate transaction. Its connection waits for another
// connection's write lock (a scan storing a large file) rather than fail
// with "database is locked": up to `kDefaultLockWait`, or the limit given to
// `set_lock_wait`, measured on the monotonic clock, pausing between tries
// and taking its turn between a scan's batches (lock_wait.h). After a
// commit it checkpoints the write-ahead log and empties it when it has
// grown past its size limit (log_checkpoints.h). A
// failure ends its chain of causes with the reason in words where one is
// known: what the refused file is ("... is a folder"), a symbolic link at
// the store's path or on the way to its folder (with the way to name the
// real store: `--db` or QUORVEL_DATA_DIR, as the program was told where it
// is), a file that is not a Quorvel store, or a folder or file this user
// may not write (store_files.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/sqlite.h"
#include "store/ingest.h"
#include "store/lock_wait.h"
#include "store/log_checkpoints.h"
#include "store/model.h"

namespace quorvel::store {

// The store file and its folder (db.cc) -------------------------------------

inline constexpr const char* kDbFileName = "quorvel.db";
// What a program that cannot open its store says before the error.
inline constexpr const char* kOpenStoreFailed = "open Quorvel local SQLite";

// How a program was told where its store is: by its data folder
// (QUORVEL_DATA_DIR, or the default place) or by a path on its command line
// (`--db`). A store refused for a symbolic link is followed by the way to
// name the real one, which is the way it was named.
enum class StoreNamedBy { kDataDir, kDbOption };

// Why `QuorvelDb::open_current` refused a file that is there.
inline constexpr const char* kNotCurrentStore = "not a current Quorvel store";

// QUORVEL_DATA_DIR (trimmed) when set and not blank, else `Quorvel` in the
// per-user application data folder (or in the home folder).
Result<std::filesystem::path> default_data_dir();
Result<std::filesystem::path> default_db_path();

// An edit of a nullable column: left out (nullopt), cleared (an empty inner
// value) or set to a value.
template <typename T>
using Clearable = std::optional<std::optional<T>>;

// Context server reads (context_reads.cc) --------------------------------

inline constexpr const char* kStoreReplaced = "store file replaced while opening";
// Why `QuorvelDb::open_read_only` refused a file without the store's tables
// (an empty file, say): its message, before "... is not a Quorvel store".
inline constexpr const char* kNoConversationsTable = "no conversations table";
// Why it refused such a file while another program holds its write lock:
// the store is being created, and its tables come with the commit.
inline constexpr const char* kStoreBeingCreated = "store being created";

// Test seam of `QuorvelDb::open_read_only`: runs between the checks of the
// store file and SQLite's open of it.
struct ReadOnlyOpenHooks {
  std::function<void()> before_open;
};

// What the context pack of a conversation is rendered from: the conversation
// with only the messages a budget can use, the live sessions related to it,
// and its memory card.
struct PackMaterial {
  ConversationDetail detail;
  std::vector<ConversationSummary> related;
  std::optional<MemoryCard> card;
};

// Conversation storage (conversations.cc) -----------------------------------

// One source file's conversations with everything storing them derives
// from them (redacted texts, labels, the full-text body, content hashes, the
// handoff each continues), made by `QuorvelDb::prepare_file` without writing
// and stored by `QuorvelDb::store_file`, which only writes.
class PreparedFile {
 public:
  PreparedFile(PreparedFile&&) noexcept;
  PreparedFile& operator=(PreparedFile&&) noexcept;
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  size_t conversation_count() const;
  // `stored` is what `source_files` held for this file (none: nothing)
  // before the file was read. Storing then keeps what another writer stored
  // for the file since, unless this file's state is the newer one: rows
  // derived from an older state of a file never replace those of a newer.
  void expect_stored(std::optional<SourceFileStamp> stored);

 private:
  friend class QuorvelDb;
  struct Conversation;
  explicit PreparedFile(SourceFileStamp stamp);

  SourceFileStamp stamp_;
  std::vector<Conversation> conversations_;
  bool expects_stored_ = false;
  std::optional<SourceFileStamp> expected_stored_;
};

// Settings (settings.cc) ----------------------------------------------------

// The settings key of "the first local-to-cloud preview was confirmed",
// seeded by the schema upgrade from the stored handoffs.
inline constexpr const char* kFirstPreviewDoneKey = "first_local_to_cloud_preview_done_v2";
// Inserts or updates the settings row `key`, on an open connection.
Status put_setting_in(base::sql::Connection& conn, std::string_view key,
                      std::string_view value_json, int64_t now_ms);

// Listing, reads and search (search.cc, full_text_search.cc, substring_search.cc) --

struct ConversationListQuery {
  std::optional<std::string> search;  // blank counts as absent
  std::optional<SourceId> source_id;
  bool pinned_only = false;
  bool favorited_only = false;
  bool include_archived = false;
  size_t limit = 150;  // the list clamps it to 1..500
};

// "SELECT" the 20 summary columns in `map_summary_row` order "FROM
// conversations c"; every summary read starts with this text and adds its
// own WHERE clause.
extern const std::string_view kSummarySelect;
// Maps the first 20 columns of a row that starts like `kSummarySelect`; a
// value of another storage type than expected fails the read.
Result<ConversationSummary> map_summary_row(const base::sql::Statement& row);
// Steps `stmt` to the end and maps every row with `map_summary_row`.
Result<std::vector<ConversationSummary>> collect_summaries(base::sql::Statement& stmt);
// A stored JSON array of strings; anything else is the empty list.
std::vector<std::string> string_list(std::string_view json_text);
// A case-insensitive (ASCII) substring LIKE pattern for `token`, to be used
// with ESCAPE '\': backslash, "%" and "_" match literally (substring_search.cc).
std::string escape_like(std::string_view token);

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
  // What the scan could not read (`last_scan_note`, its JSON); cleared when
  // it read everything.
  Clearable<ScanNote> last_scan_note;
};

// Task threads (threads.cc) -----------------------------------------------

// How a conversation came into its thread: added by the user (kManual), or
// linked to a handoff event whose direction is "pull" (kAutoPull) or any
// other (kAutoPush).
enum class LinkOrigin { kManual, kAutoPush, kAutoPull };
std::string_view as_str(LinkOrigin origin);

// Thread titles are one-line labels of at most this many characters.
inline constexpr size_t kThreadTitleWidth = 100;
// "thr_" and the first 12 hex digits of BLAKE3 over `seed`.
std::string thread_id_for_seed(std::string_view seed);
// Inserts an empty thread whose `created_at` and `updated_at` are `now_ms`.
Status insert_thread_in(base::sql::Connection& conn, std::string_view id, std::string_view title,
                        std::string_view description, int64_t now_ms);
// Any one thread the conversation is an item of.
Result<std::optional<std::string>> thread_of_in(base::sql::Connection& conn,
                                                std::string_view conversation_id);

// Handoff events and delivery (handoffs.cc) --------------------------------

// Links the conversation just stored (inside the caller's transaction) with
// the conversation a handoff to its source started from: by the event
// `handoff_id` names, or, without one, by an unmatched event of the last
// 60 s when the conversation's first message lies between 5 s before and
// 60 s after it. Both end up in one task thread (the origin's, or a new one
// whose id derives from the event) and the event is marked matched. Returns
// that thread; none when nothing matched, the conversation already has a
// thread or either side is not live.
Result<std::optional<std::string>> link_in(base::sql::Connection& conn, base::Clock& clock,
                                           std::string_view conversation_id,
                                           std::optional<SourceId> source,
                                           std::optional<std::string_view> handoff_id);
// The handoff id a conversation continues: the first one in its first four
// messages, joined by line feeds.
std::optional<std::string> carried_handoff_id(const IngestConversation& c);

// How long a queued injection can be claimed, and the shortest allowed.
inline constexpr int64_t kInjectionLifetimeMs = 120000;
inline constexpr int64_t kMinInjectionLifetimeMs = 1000;

// One handoff to record, with the user's choices from its preview.
struct HandoffDelivery {
  std::string handoff_id;
  std::string from_conversation_id;
  SourceId target = SourceId::kCodex;
  ReleaseLocale locale = ReleaseLocale::kEn;
  bool desensitized = true;
  bool preview_confirmed = false;
  bool cross_boundary_to_cloud = false;
  std::optional<bool> always_preview_next_time;  // absent: the user made no choice
  std::string payload_text;
};

// Browser bridge host storage (cloud_store.cc) ------------------------------

// A stored web capture: its conversation id and the task thread it was
// linked into, if any.
struct StoredCapture {
  std::string conversation_id;
  std::optional<std::string> thread_id;
};

// Limits of a chunked transfer.
inline constexpr uint64_t kMaxChunksPerTransfer = 64;
inline constexpr size_t kMaxTransferIdChars = 128;
inline constexpr uint64_t kMaxTransferBytes = 16777216;
inline constexpr int64_t kMaxTransfersInFlight = 8;
inline constexpr int64_t kChunkLifetimeMs = 300000;

// One chunk of a chunked transfer. The transfer id is kept as received
// (untrimmed, valid UTF-8); the external id is already trimmed.
struct CloudChunk {
  std::string transfer_id;
  uint64_t chunk_index = 0;
  uint64_t total_chunks = 0;
  SourceId source_id = SourceId::kChatgpt;
  std::string external_id;
  std::string title;
  std::optional<int64_t> updated_at;
  std::optional<std::string> handoff_id;
  bool metadata_only = false;
  std::string messages_json;  // this chunk's messages as compact JSON text
  uint64_t frame_bytes = 0;   // body length of the frame that carried it
};

// What staging one chunk came to.
struct CloudChunkResult {
  enum class Kind { kBuffered, kSourceDisabled, kRejected, kStored };
  Kind kind = Kind::kBuffered;
  std::string_view code;  // kRejected: a static snake_case code
  StoredCapture stored;   // kStored
};

// The assembly step of a finished transfer: the staged message texts in
// chunk order give the conversation, or a rejection code (static text).
using ChunkAssembler =
    std::function<std::expected<IngestConversation, std::string_view>(std::vector<std::string>)>;

struct ClaimedInjection {
  std::string token;
  std::string handoff_id;
  std::string payload_text;
  SourceId target_source_id = SourceId::kChatgpt;
};

// What a claim found. kReplyTooLarge: the injection exists but its claim
// reply would be longer than the caller can send; it was left in place.
struct InjectionClaim {
  enum class Kind { kNothing, kClaimed, kReplyTooLarge };
  Kind kind = Kind::kNothing;
  ClaimedInjection injection;  // kClaimed
};

// The enabled web chat services in SourceId order, on an open connection.
Result<std::vector<SourceId>> enabled_cloud_in(base::sql::Connection& conn);

// Memory cards (memory_cards.cc) -------------------------------------------

// A conversation as a refinement starts from, and the content hash that the
// card made from it will carry.
struct RefinementSnapshot {
  ConversationDetail detail;
  std::string content_hash;
};

// Whether `error` is SQLite's "database is locked": another connection held
// the write lock for longer than this connection waits.
bool lock_wait_ran_out(const Error& error);

class QuorvelDb {
 public:
  // Opening, the schema and the page cache (db.cc, schema.cc) -------------
  // Its statements wait up to `lock_wait` for another connection's write
  // lock, the schema's upgrade included.
  static Result<QuorvelDb> open_read_write(const std::filesystem::path& path,
                                           std::chrono::milliseconds lock_wait = kDefaultLockWait,
                                           StoreNamedBy named_by = StoreNamedBy::kDataDir);
  // The store at `path` as `open_read_write` opens it, but only when it is
  // there and already current: it creates no folder, file or schema,
  // upgrades nothing and sets no journal mode first, so a file that is not
  // a current store (an empty one, an older version's) is left exactly as
  // it was and refused with `kNotCurrentStore`. A missing file fails with
  // ENOENT. The store is taken to be in the data folder (the advice after
  // a refused symbolic link).
  static Result<QuorvelDb> open_current(const std::filesystem::path& path);

  QuorvelDb(QuorvelDb&&) noexcept = default;
  QuorvelDb& operator=(QuorvelDb&&) noexcept = default;

  // Creates or upgrades the schema in one immediate transaction; a store
  // that is already current is only read (schema.cc).
  Status init_schema();
  // Whether the schema is current, so that `init_schema` would change
  // nothing; reads only (schema.cc).
  Result<bool> schema_is_current();

  // Shrinks the page cache to 512 KiB, for a process that runs one command
  // and exits: pages kept for later commands are of no use to it, and a
  // large cache only costs it fresh memory for every page it reads. An open
  // store keeps a 64 MiB cache for processes that search it again and again.
  Status use_one_command_cache();

  // How long this connection's statements wait for another connection's
  // write lock from now on (zero: they fail at once with "database is
  // locked"). Read-only handles keep their own wait.
  void set_lock_wait(std::chrono::milliseconds limit);
  std::chrono::milliseconds lock_wait() const { return lock_wait_->limit(); }
  // Tests measure the wait for the write lock on a clock of their own.
  void set_lock_wait_clock(base::Clock& clock) { lock_wait_->set_clock(clock); }
  // For a connection that writes again right after a commit (a scan between
  // its batches): returns once writers that wait for the lock have had it.
  void let_waiting_writers_in() { lock_wait_->let_waiting_writers_in(); }

  // The write-ahead log (log_checkpoints.h). The number of pages in the log
  // at which a commit checkpoints it (set here, never by the pragma
  // wal_autocheckpoint, which would take the place of these checkpoints).
  int64_t checkpoint_pages() const { return log_->passive_pages(); }
  void set_checkpoint_pages(int64_t pages) { log_->set_passive_pages(pages); }
  // Checkpoints as a commit does, emptying a log above its size limit.
  void checkpoint_log() { log_->checkpoint(conn_.raw(), LogCheckpoints::Emptying::kAboveLimit); }
  // Before a transaction known to be large, outside a transaction:
  // checkpoints, and empties a log that holds more than a quarter of its
  // size limit.
  void empty_log() { log_->checkpoint(conn_.raw(), LogCheckpoints::Emptying::kBeforeLargeWrite); }
  // Tests lower the size the log may reach, for this connection.
  Status set_log_size_limit(int64_t bytes);

  const std::filesystem::path& path() const { return path_; }
  base::sql::Connection& conn() { return conn_; }
  base::Clock& clock() { return *clock_; }
  // Tests fix the time the store sees.
  void set_clock(base::Clock& clock) { clock_ = &clock; }
  // Tests fix or break the source of injection tokens.
  void set_random(base::Random& random) { random_ = &random; }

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
  Result<std::string> upsert_in(base::sql::Connection& conn, const IngestConversation& conversation,
                                bool upstream_deleted);
  // Stores the conversation only when its id is not stored yet.
  Result<std::string> seed_metadata_in(base::sql::Connection& conn,
                                       const IngestConversation& conversation);
  // Derives what storing one source file's conversations writes, reading
  // the store (the display titles and notes the hashes cover) but writing
  // nothing, so that a scan does it before it takes the write lock. The
  // session map marks conversations deleted upstream.
  Result<PreparedFile> prepare_file(SourceFileStamp stamp,
                                    std::vector<IngestConversation> conversations,
                                    const SessionMap& sessions);
  // Stores every conversation of a prepared file and the file's stamp in one
  // immediate transaction, or in a savepoint of the transaction the caller
  // holds (a scan's batch of files): on error nothing of the file is stored
  // and the old stamp stays. The stamp is written even when there is no
  // conversation. Each conversation's raw message texts are released once
  // its message rows are written, before its full-text row is written. What
  // was derived for a display title or note that changed since is derived
  // again here. False, with nothing written, when another writer stored a
  // state of the file at least as new since the one the file expected
  // (`PreparedFile::expect_stored`; states compare by modification time,
  // and a tie keeps the stored one).
  Result<bool> store_file(PreparedFile file);
  // `prepare_file`, then `store_file`.
  Status import_file(const SourceFileStamp& stamp, std::vector<IngestConversation> conversations,
                     const SessionMap& sessions);
  // Tests slow down or watch `prepare_file`: the hook runs before each
  // conversation is derived.
  void set_derive_hook(std::function<void(const IngestConversation&)> hook) {
    derive_hook_ = std::move(hook);
  }
  // Whether `source_files` holds exactly these values (content hash aside).
  Result<bool> file_stamp_matches(SourceId source, std::string_view source_path, int64_t mtime_ms,
                                  int64_t size_bytes, std::string_view meta_hash);
  // Whether `source_files` holds exactly this stamp, content hash included.
  Result<bool> file_matches(const SourceFileStamp& stamp);
  // What `source_files` holds for the file; none when nothing.
  Result<std::optional<SourceFileStamp>> stored_file_stamp(SourceId source,
                                                           std::string_view source_path);
  // Marks the conversation deleted at its source, drops its full-text row and
  // its file's stamp, all or nothing (nested like `import_file`); a no-op for
  // an unknown or already marked conversation.
  Status mark_upstream_deleted(SourceId source, std::string_view external_id);

  // Full-text index and content hash (fts_index.cc) -----------------------
  // The "v2:" content hash of a live conversation; none when it is absent,
  // soft-deleted or deleted upstream.
  Result<std::optional<std::string>> get_conversation_content_hash(std::string_view id);

  // Listing, reads and search (search.cc, full_text_search.cc, substring_search.cc) --
  // Live conversations, pinned first then newest; a non-blank search text
  // searches instead (scores dropped).
  Result<std::vector<ConversationSummary>> list_conversations(const ConversationListQuery& query);
  // Full-text search (every token a phrase, bm25 with title 4, note 2, body 1)
  // when every token has at least 3 characters and something matches, else a
  // substring search scoring 4.0 for a title hit of the first token and 1.0
  // otherwise (full_text_search.cc, substring_search.cc). `keep` wins over
  // `exclude`. Of `filters` only the pinned, favourite and archived fields
  // are read; without filters archived conversations are included. At most
  // min(limit, 500) results. Every read sees one state of the store: in a
  // read transaction of its own, or in the one the caller holds.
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
  // counts; a missing row reads as off, not detected, not configured. A
  // scan note reads as none unless it is well formed and its scan time is
  // the row's `last_scan_at` (a program that scans without writing notes
  // leaves the last one stale).
  Result<std::vector<AppSourceInfo>> list_sources_filtered();
  // Writes the values given that differ from the stored ones in one
  // statement (a failure writes none of them); values as stored write
  // nothing and take no write lock. A scan's time, error code and note,
  // those given, are written together whenever one of them differs, so a
  // row never holds one scan's time beside another's note.
  Status update_source_runtime_status(SourceId source, const SourceRuntimeStatus& status);
  // A push-only source cannot be switched on: "source_push_only".
  Status set_source_enabled(SourceId source, bool enabled);
  Status save_extension_id(std::string_view extension_id);
  // None when absent or not a JSON string.
  Result<std::optional<std::string>> get_saved_extension_id();
  // None when absent or not a JSON integer in the signed 64-bit range.
  Result<std::optional<int64_t>> get_extension_heartbeat();


  // Task threads (threads.cc) ---------------------------------------------
  // A conversation is in at most one thread; positions grow from 0 and are
  // never renumbered. Reads leave out soft- and upstream-deleted members.
  // Runs inside the caller's transaction: an empty thread titled with the
  // redacted one-line label (or "Untitled Thread"), description trimmed.
  Result<TaskThreadSummary> create_task_thread(std::string_view title,
                                               std::string_view description);
  // One immediate transaction; a non-blank `initial_conversation_id` must
  // name a live conversation ("conversation_not_found") and becomes item 0.
  Result<TaskThreadSummary> create_task_thread_with_initial(
      std::string_view title, std::optional<std::string_view> initial_conversation_id);
  // Inside the caller's transaction: moves the conversation out of any other
  // thread and appends it (or, already a member, keeps its position and link
  // time, replaces the origin, and the parent and handoff id when given),
  // then touches the thread. A missing thread or conversation fails on the
  // foreign key.
  static Status add_to_thread_in(base::sql::Connection& conn, std::string_view thread_id,
                                 std::string_view conversation_id,
                                 std::optional<std::string_view> parent_conversation_id,
                                 LinkOrigin origin, std::optional<std::string_view> handoff_id,
                                 int64_t linked_at);
  // `add_to_thread_in` at the current time, in one immediate transaction.
  Status add_conversation_to_thread(std::string_view thread_id, std::string_view conversation_id,
                                    std::optional<std::string_view> parent_conversation_id,
                                    LinkOrigin origin, std::optional<std::string_view> handoff_id);
  // No error when the conversation is not in the thread; touches the thread.
  Status remove_conversation_from_thread(std::string_view thread_id,
                                         std::string_view conversation_id);
  // Appends the items of `from` to `into` in their order, deletes `from`
  // and touches `into`; merging a thread into itself changes nothing.
  Status merge_task_threads(std::string_view from_thread_id, std::string_view into_thread_id);
  // Deletes the thread and its items; an unknown id is no error.
  Status delete_task_thread(std::string_view thread_id);
  // At most 200 threads, most recently touched first.
  Result<std::vector<TaskThreadSummary>> list_task_threads();
  Result<std::optional<TaskThreadDetail>> get_task_thread_detail(std::string_view thread_id);
  Result<std::optional<TaskThreadDetail>> get_conversation_thread_detail(
      std::string_view conversation_id);

  // Handoff events and delivery (handoffs.cc) -----------------------------
  // Inserts an unmatched event made now, inside the caller's transaction; an
  // id recorded before fails on the unique constraint.
  Status record_handoff_event(std::string_view handoff_id, std::string_view from_conversation_id,
                              SourceId target, std::string_view direction, ReleaseLocale locale,
                              bool desensitized, bool preview_confirmed);
  // Records the event ("push"), for a web chat target also a pending
  // injection living `kInjectionLifetimeMs`, and on a confirmed preview the
  // preview settings, all in one immediate transaction. Returns the
  // injection token for a web chat target. On any error nothing is kept.
  Result<std::optional<std::string>> deliver_handoff(const HandoffDelivery& delivery);
  // Inside the caller's transaction: purges expired and consumed injections
  // and queues the payload under a new "inj_" token, living at least
  // `kMinInjectionLifetimeMs`. A payload whose claim reply would exceed
  // `injection_reply::kMaxQueuedReplyBytes` fails with
  // "injection_frame_too_large" before anything is written.
  Result<std::string> enqueue_in(base::sql::Connection& conn, std::string_view handoff_id,
                                 SourceId target, std::string_view payload_text,
                                 int64_t lifetime_ms);

  // Browser bridge host (cloud_store.cc) ---------------------------------
  // The only writers of web captures, staged chunks, claims and the
  // heartbeat. Each opens and ends its own transaction, except
  // `store_cloud_in`, which runs inside the caller's.
  //
  // Stores a capture when its web chat service is enabled, checked and
  // written in one immediate transaction; none when it is not (nothing is
  // written then).
  Result<std::optional<StoredCapture>> upsert_cloud_conversation_if_enabled(
      const IngestConversation& conversation, bool metadata_only,
      std::optional<std::string_view> handoff_id);
  // A metadata-only capture is seeded (an existing conversation is left as
  // it is) and never linked; any other is upserted and linked by the given
  // handoff id, else by one in its first four messages, else by time. Then
  // marks the service detected with a last scan time of now.
  Result<StoredCapture> store_cloud_in(base::sql::Connection& conn,
                                       const IngestConversation& conversation,
                                       bool metadata_only,
                                       std::optional<std::string_view> handoff_id);
  // `enabled_cloud_in` in a deferred transaction.
  Result<std::vector<SourceId>> enabled_cloud_source_ids();
  // In one immediate transaction: purges expired and consumed injections,
  // then deletes and returns the live one with this token and target (live
  // through the millisecond of its expiry). When its claim reply
  // (injection_reply::encode_found) would exceed `max_reply_bytes`, rolls
  // back and reports kReplyTooLarge. A local target: "invalid_target_source".
  Result<InjectionClaim> claim_pending_injection(std::string_view token, SourceId target,
                                                 size_t max_reply_bytes);
  // Upserts `extension_last_heartbeat_at` with now (decimal text) in one
  // statement; returns now.
  Result<int64_t> record_extension_heartbeat();
  // Stages one chunk in one immediate transaction, within the limits above;
  // the last chunk removes the transfer, runs `assemble` once and stores the
  // result with `store_cloud_in`. Store failures are errors; refusals are
  // kRejected with their code.
  Result<CloudChunkResult> stage_cloud_chunk(const CloudChunk& chunk,
                                             const ChunkAssembler& assemble);
  // Deletes staged chunks older than `kChunkLifetimeMs`, one statement.
  Status purge_expired_cloud_chunks();

  // Memory cards (memory_cards.cc) ----------------------------------------
  // The card of a live conversation, redacted on the way out; stale unless
  // its source hash is a "v2:" hash equal to the conversation's.
  Result<std::optional<MemoryCard>> get_memory_card(std::string_view conversation_id);
  // Inserts the card or replaces every column but `created_at`; stores the
  // texts as given. A conversation without a row fails on the foreign key.
  Status save_memory_card(const MemoryCard& card);
  // The live conversation's detail and content hash, read together
  // ("conversation_not_found").
  Result<RefinementSnapshot> refinement_snapshot(std::string_view conversation_id);
  // Saves the card only while the conversation is live and its content hash
  // is still the card's `source_content_hash` ("conversation_changed").
  Status save_refinement_if_current(const MemoryCard& card);

  // Context server reads (context_reads.cc) ------------------------------
  // A read-only handle on the live store file, for one tool call. The file
  // and, when present, its -wal and -shm pass the checks of
  // `open_read_write` (no symbolic link on the way, a regular file with one
  // hard link) and are refused in the same words; the file SQLite opened
  // must be the file checked, else `kStoreReplaced`. Every read of the
  // handle runs in one read transaction begun by the open, so it sees the
  // store as it was then while others go on writing; writes are refused
  // (query_only). A store without `upstream_deleted` is read through a
  // temporary view; a file without conversations is no store
  // (`kNoConversationsTable`), unless another program holds its write lock
  // (`kStoreBeingCreated`). A missing file fails with ENOENT.
  static Result<QuorvelDb> open_read_only(const std::filesystem::path& path,
                                          StoreNamedBy named_by = StoreNamedBy::kDataDir,
                                          const ReadOnlyOpenHooks& hooks = {});
  // Live conversations newest first, without thread fields; limit 1..20.
  Result<std::vector<ConversationSummary>> list_recent_filtered(std::string_view exclude_id,
                                                                std::optional<SourceId> exclude,
                                                                std::optional<SourceId> keep,
                                                                uint64_t limit);
  // search_filtered without curation filters; limit 1..50.
  Result<std::vector<SearchCandidate>> search_conversations(std::string_view query,
                                                            std::optional<SourceId> keep,
                                                            std::optional<SourceId> exclude,
                                                            uint64_t limit);
  // What the context pack of a live conversation is rendered from, reading
  // only what `budget` characters (already clamped by the pack) can use;
  // none when the conversation is not found.
  Result<std::optional<PackMaterial>> read_pack_material(std::string_view id,
                                                         std::optional<SourceId> client,
                                                         uint64_t budget);

 private:
  QuorvelDb(std::filesystem::path path, base::sql::Connection conn)
      : path_(std::move(path)), conn_(std::move(conn)) {}
  // What an open may do to the store: create its folder, file and schema
  // or upgrade it (`open_read_write`), or only use a current one
  // (`open_current`).
  enum class Opening { kCreateOrUpgrade, kOnlyCurrent };
  // Checks the store's folder, file and side files at `path` and connects
  // to it as `opening` allows (db.cc).
  static Result<QuorvelDb> open_checked(const std::filesystem::path& path,
                                        std::chrono::milliseconds lock_wait, StoreNamedBy named_by,
                                        Opening opening);
  // Connects to the checked store `file` in the folder `dir_fd` and makes
  // it ready for use; with `kOnlyCurrent` a store that is not current is
  // refused before anything is written (db.cc).
  static Result<QuorvelDb> connect(int dir_fd, const std::filesystem::path& file,
                                   std::chrono::milliseconds lock_wait, Opening opening);

  std::filesystem::path path_;
  base::sql::Connection conn_;
  // Kept apart from the handle, whose address changes when it moves, for
  // SQLite's busy handler and WAL hook to point at.
  std::unique_ptr<LockWait> lock_wait_ = std::make_unique<LockWait>();
  std::unique_ptr<LogCheckpoints> log_ = std::make_unique<LogCheckpoints>(*lock_wait_);
  base::Clock* clock_ = &base::system_clock();
  base::Random* random_ = &base::system_random();
  std::function<void(const IngestConversation&)> derive_hook_;
};

// While it lives, `db` waits up to `limit` for another connection's write
// lock (`QuorvelDb::set_lock_wait`); the wait it had before is put back at
// the end.
class LockWaitScope {
 public:
  LockWaitScope(QuorvelDb& db, std::chrono::milliseconds limit) : db_(db), kept_(db.lock_wait()) {
    db_.set_lock_wait(limit);
  }
  ~LockWaitScope() { db_.set_lock_wait(kept_); }
  LockWaitScope(const LockWaitScope&) = delete;
  LockWaitScope& operator=(const LockWaitScope&) = delete;

 private:
  QuorvelDb& db_;
  std::chrono::milliseconds kept_;
};

}  // namespace quorvel::store
