// The vocabulary every program shares.
//
// The 12 sources in their fixed order with their properties, the small
// enumerations around them, the interface language, and the records the
// desktop interface and the peers receive. Each record has `to_json`, which
// writes every key in the record's declared order; an absent optional value
// is written as null, never left out.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::store {

using ordered_json = nlohmann::ordered_json;

enum class SourceKind { kLocal, kCloud };
enum class SourceCapability { kReadWrite, kPushOnly };
enum class HandoffDeliveryMode { kMcpGuide, kWebInject, kClipboard };

std::string_view as_str(SourceKind k);
std::string_view as_str(SourceCapability c);
std::string_view as_str(HandoffDeliveryMode m);

// A conversation source. Positions 0 to 3 are MCP-capable agents, 6 and 7
// push-only targets, 8 to 11 web chat services (cloud).
class SourceId {
 public:
  enum Value : uint8_t {
    kCodex, kClaudeCode, kAntigravity, kCursor, kWorkbuddy, kDeepseekHarness,
    kGrokBot, kDoubaoWork, kChatgpt, kClaude, kGemini, kDeepseek,
  };
  static constexpr size_t kCount = 12;

  constexpr SourceId(Value v) : v_(v) {}  // NOLINT: implicit by design

  // Exact, case-sensitive slug match; else "unknown_source:" + text.
  static Result<SourceId> from_str(std::string_view text);
  static const std::array<SourceId, kCount>& all();

  std::string_view as_str() const;
  constexpr Value value() const { return v_; }
  constexpr size_t position() const { return v_; }
  SourceKind kind() const { return v_ >= kChatgpt ? SourceKind::kCloud : SourceKind::kLocal; }
  SourceCapability capability() const {
    return v_ == kGrokBot || v_ == kDoubaoWork ? SourceCapability::kPushOnly
                                               : SourceCapability::kReadWrite;
  }
  bool is_cloud() const { return kind() == SourceKind::kCloud; }
  bool mcp_capable() const { return v_ <= kCursor; }
  HandoffDeliveryMode delivery_mode() const;
  // "M1" for the MCP-capable agents, "M3" for the other local sources, "M2"
  // for the web chat services.
  std::string_view milestone() const;

  friend constexpr bool operator==(SourceId a, SourceId b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(SourceId a, SourceId b) { return a.v_ <=> b.v_; }

 private:
  Value v_;
};

enum class ReleaseLocale { kEn, kZhCn, kZhTw, kKo, kJa };

std::string_view as_str(ReleaseLocale l);
// Never fails: free or stored text mapped to the nearest language.
ReleaseLocale locale_from_lossy(std::string_view text);
// Strict JSON reading: a string naming one of the five exactly, or an object
// with exactly that one key and a null value.
Result<ReleaseLocale> locale_from_json(const ordered_json& v);

struct ConversationSummary {
  std::string id;
  SourceId source_id = SourceId::kCodex;
  std::string external_id;
  std::string title;
  std::optional<std::string> display_title;
  std::optional<std::string> project_label;
  std::string preview_text;
  uint64_t message_count = 0;
  int64_t first_message_at = 0;
  int64_t last_message_at = 0;
  bool pinned = false;
  bool favorited = false;
  bool archived = false;
  std::string user_note;
  std::vector<std::string> tags;
  uint64_t redacted_count = 0;
  bool has_memory_card = false;
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_title;
  std::vector<std::string> partial_warnings;

  ordered_json to_json() const;
};

struct SearchCandidate {
  ConversationSummary summary;
  double score = 0;
};

struct ConversationMessage {
  uint64_t seq = 0;
  std::string role;
  std::string content_raw;
  std::string content_redacted;
  uint64_t redacted_count = 0;
  std::optional<int64_t> created_at;

  ordered_json to_json() const;
};

struct ConversationDetail {
  ConversationSummary summary;
  std::vector<ConversationMessage> messages;

  ordered_json to_json() const;
};

struct MemoryCard {
  std::string conversation_id;
  std::string cli_provider;
  std::string source_content_hash;
  bool is_stale = false;
  std::string goal;
  std::vector<std::string> decisions;
  std::vector<std::string> constraints;
  std::vector<std::string> open_questions;
  std::string rendered_markdown;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  ordered_json to_json() const;
};

// A file or folder of an agent that a scan did not read, or the reason a
// source's scan failed, in terms the window puts into the interface
// language: `reason` names the case and its fix, `path` the file or folder
// concerned (or the link on the way to it), `variable` the environment
// variable that names the agent's folder (for a linked agent or sessions
// folder), `detail` the size limit (kTooLarge), the value to set `variable`
// to (kLinkedSessionsFolder, when the link's target says it) or the
// system's or the store's words (kError). Empty texts are absent. The path
// and the detail are texts as shown (`shown`): one line each, so that a
// name cannot pass for a line of a report of its own.
struct ScanProblem {
  enum class Reason {
    kLinkedAgentFolder,     // the agent's folder is, or is reached through, a link
    kLinkedSessionsFolder,  // the folder holding its sessions is a link
    kLinked,                // a folder or file below it is a link
    kTooLarge,
    kChanged,  // changed while it was read
    kHardLinks,
    kNotAFile,
    kError,
  };
  Reason reason = Reason::kError;
  std::string path;
  std::string variable;
  std::string detail;

  // The problem with `path` and `detail` from outside as they are shown:
  // control characters and bytes that are not UTF-8 escaped
  // (base::utf8::escape_controls).
  static ScanProblem shown(Reason reason, std::string_view path, std::string variable,
                           std::string_view detail);

  // The problem in English words, as the programs print it ("<path> is a
  // symbolic link; ..."); for kError without a path, `detail` alone.
  std::string words() const;
  // {"reason", "path", "variable", "detail"}, absent texts as null.
  ordered_json to_json() const;
  // None for anything but that form with a known reason.
  static std::optional<ScanProblem> from_json(const ordered_json& v);

  friend bool operator==(const ScanProblem&, const ScanProblem&) = default;
};
std::string_view as_str(ScanProblem::Reason reason);

// A problem of one source's scan: the reason its scan failed (`failed`), or
// a file or folder it skipped.
struct SourceScanProblem {
  SourceId source;
  bool failed = false;
  ScanProblem problem;

  // What a program says on standard error: "{slug}: {words}" for a failure,
  // "{slug}: skipped: {words}" for a skipped file or folder.
  std::string line() const;
};

// What a source's last scan could not read, kept with the source's state
// until its next scan: why the scan failed, if it did, how many files and
// folders it skipped, with the first `kNotedSkips` of them, and whether it
// stopped at its limit on files with files left for the next scan. The time
// is the scan's, so that a note left by a scan that a later one did not
// replace is known as stale.
struct ScanNote {
  static constexpr size_t kNotedSkips = 20;

  int64_t scanned_at = 0;
  std::optional<ScanProblem> failure;
  uint64_t skipped_count = 0;
  std::vector<ScanProblem> skipped;
  bool file_limit_reached = false;

  bool empty() const { return !failure && skipped_count == 0 && !file_limit_reached; }
  // {"scannedAt", "failure", "skippedCount", "skipped", "fileLimitReached"}.
  ordered_json to_json() const;
  // None for anything but that form; a note without "fileLimitReached" (one
  // written before scans noted their limit) did not reach it.
  static std::optional<ScanNote> from_json(const ordered_json& v);
};

struct AppSourceInfo {
  SourceId id = SourceId::kCodex;
  SourceKind kind = SourceKind::kLocal;
  SourceCapability capability = SourceCapability::kReadWrite;
  std::string milestone;
  bool enabled = false;
  bool mcp_supported = false;
  bool mcp_configured = false;
  bool install_detected = false;
  uint64_t conversation_count = 0;
  std::optional<int64_t> last_scan_at;
  std::optional<std::string> last_error_code;
  // What the last scan could not read; none when it read everything.
  std::optional<ScanNote> last_scan_note;

  ordered_json to_json() const;
};

struct TaskThreadSummary {
  std::string id;
  std::string title;
  std::string description;
  uint64_t item_count = 0;
  std::vector<SourceId> source_ids;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  ordered_json to_json() const;
};

struct TaskThreadNode {
  std::string thread_id;
  std::string conversation_id;
  std::optional<std::string> parent_conversation_id;
  std::string link_origin;
  std::optional<std::string> handoff_id;
  uint64_t position = 0;
  int64_t linked_at = 0;
  ConversationSummary summary;

  ordered_json to_json() const;
};

struct TaskThreadDetail {
  TaskThreadSummary thread;
  std::vector<TaskThreadNode> nodes;

  ordered_json to_json() const;
};

struct CliProviderInfo {
  std::string id;
  std::string display_name;
  bool installed = false;
  std::optional<std::string> binary_path;
  std::string install_hint;

  ordered_json to_json() const;
};

struct DesktopSettings {
  ReleaseLocale locale = ReleaseLocale::kZhCn;
  bool autostart = false;
  bool desensitize_default = true;
  bool first_local_to_cloud_preview_done = false;
  bool always_preview_before_push = false;
  uint64_t default_max_chars = 12000;

  ordered_json to_json() const;
  // Reads the object or six-element array form; no clamping here. Parse
  // with base::json::DuplicateKeys::kKeepAll so a repeated field is refused.
  static Result<DesktopSettings> from_json(const ordered_json& v);

  friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

struct ScanReport {
  uint64_t scanned_sources = 0;
  uint64_t added_or_updated = 0;
  uint64_t skipped_unchanged = 0;
  std::vector<std::string> warnings;
  // The store error that ended the run early (a write refused for lack of
  // space or an I/O error); not part of the JSON report.
  std::optional<Error> stopped_by;
  // Every source whose scan failed, with the cause its "{slug}:scan_failed"
  // warning leaves out, and every file or folder a scan skipped, with the
  // path and the cause its "skipped_file" or "walk_error" warning leaves
  // out; in the order they arose, not part of the JSON report.
  std::vector<SourceScanProblem> problems;

  // Whether a source's scan failed.
  bool any_failed() const;
  ordered_json to_json() const;
};

struct HandoffPreview {
  std::string handoff_id;
  std::string from_conversation_id;
  SourceId from_source_id = SourceId::kCodex;
  SourceId target_source_id = SourceId::kCodex;
  HandoffDeliveryMode delivery_mode = HandoffDeliveryMode::kClipboard;
  bool requires_preview_modal = false;
  bool is_cross_boundary_to_cloud = false;
  bool desensitized = true;
  uint64_t redacted_count = 0;
  std::string payload_text;
  bool target_install_detected = false;

  ordered_json to_json() const;
};

struct HandoffExecuteResult {
  std::string handoff_id;
  HandoffDeliveryMode delivery_mode = HandoffDeliveryMode::kClipboard;
  bool copied_to_clipboard = false;
  bool launched_target = false;
  std::string launch_note;

  ordered_json to_json() const;
};

struct McpConfigureResult {
  SourceId source_id = SourceId::kCodex;
  bool configured = false;
  std::string config_path;
  std::optional<std::string> backup_path;
  std::optional<std::string> error_code;
  std::optional<std::string> manual_snippet;

  ordered_json to_json() const;
};

}  // namespace quorvel::store
