/*
 * Converts the store's model types to JSON objects with fixed camelCase keys, and reads a few of
 * them back: desktop settings, scan problems and scan notes. Enum names come from constant tables
 * indexed by the enum's value: kSlugs, kLocales and kScanReasons. Converting a name back is a
 * search of the same table, so a table's order must match its enum's declaration. Optional members
 * are written as null rather than left out. The readers reject any malformed piece of their input
 * as a whole.
 */
#include "store/model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace quorvel::store {
namespace {

// Indexed by the SourceId value: as_str reads kSlugs[v_], and from_str turns the index it finds
// back into a value.
constexpr std::array<std::string_view, SourceId::kCount> kSlugs = {
    "codex",   "claude_code", "antigravity", "cursor",  "workbuddy", "deepseek_harness",
    "grok_bot", "doubao_work", "chatgpt",    "claude",  "gemini",    "deepseek",
};

// Indexed by the ReleaseLocale value. The error text in locale_from_json lists the same names in
// the same order.
constexpr std::array<std::string_view, 5> kLocales = {"en", "zh-CN", "zh-TW", "ko", "ja"};

template <typename T>
ordered_json opt(const std::optional<T>& v) {
  // An absent value becomes JSON null, so its key is always present in the output.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json strings(const std::vector<std::string>& v) {
  // An empty vector gives [], never null.
  ordered_json a = ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Reads one flag of the settings.
template <bool DesktopSettings::*Flag>
Status read_flag(DesktopSettings& s, const ordered_json& v) {
  auto b = base::json::as_bool(v);
  // On failure the settings keep whatever fields earlier readers already set. from_json discards
  // them all the same.
  if (!b) return fail(b.error());
  s.*Flag = *b;
  return {};
}

Status read_locale(DesktopSettings& s, const ordered_json& v) {
  // Goes through locale_from_json, so a string or a one-key object with a null value is accepted.
  auto l = locale_from_json(v);
  if (!l) return fail(l.error());
  s.locale = *l;
  return {};
}

Status read_max_chars(DesktopSettings& s, const ordered_json& v) {
  auto n = base::json::as_u64(v);
  if (!n) return fail(n.error());
  s.default_max_chars = *n;
  return {};
}

// A field of the settings' JSON form: its key and what reads its value.
struct SettingsField {
  std::string_view key;
  // Both forms in from_json share these readers: the array form by position, the object form by
  // key.
  Status (*read)(DesktopSettings& s, const ordered_json& v);
};

// In the order of the array form, as `to_json` writes them.
constexpr std::array<SettingsField, 6> kSettingsFields = {{
    {"locale", read_locale},
    {"autostart", read_flag<&DesktopSettings::autostart>},
    {"desensitizeDefault", read_flag<&DesktopSettings::desensitize_default>},
    {"firstLocalToCloudPreviewDone",
     read_flag<&DesktopSettings::first_local_to_cloud_preview_done>},
    {"alwaysPreviewBeforePush", read_flag<&DesktopSettings::always_preview_before_push>},
    {"defaultMaxChars", read_max_chars},
}};

}  // namespace

// Any value other than kLocal is named "cloud".
std::string_view as_str(SourceKind k) { return k == SourceKind::kLocal ? "local" : "cloud"; }

std::string_view as_str(SourceCapability c) {
  return c == SourceCapability::kReadWrite ? "read_write" : "push_only";
}

std::string_view as_str(HandoffDeliveryMode m) {
  switch (m) {
    case HandoffDeliveryMode::kMcpGuide: return "mcp_guide";
    case HandoffDeliveryMode::kWebInject: return "web_inject";
    // Covers kClipboard and any other value.
    default: return "clipboard";
  }
}

Result<SourceId> SourceId::from_str(std::string_view text) {
  // An exact, case-sensitive search: "Codex" fails with "unknown_source:Codex".
  for (size_t i = 0; i < kSlugs.size(); ++i) {
    if (kSlugs[i] == text) return SourceId(static_cast<Value>(i));
  }
  return fail("unknown_source:" + std::string(text));
}

const std::array<SourceId, SourceId::kCount>& SourceId::all() {
  // Lists the twelve sources in the order of kSlugs.
  static constexpr std::array<SourceId, kCount> kAll = {
      kCodex, kClaudeCode, kAntigravity, kCursor, kWorkbuddy, kDeepseekHarness,
      kGrokBot, kDoubaoWork, kChatgpt, kClaude, kGemini, kDeepseek};
  return kAll;
}

// Relies on v_ being below kCount, as the table has no other bound.
std::string_view SourceId::as_str() const { return kSlugs[v_]; }

HandoffDeliveryMode SourceId::delivery_mode() const {
  // MCP capability is checked first, so an MCP-capable cloud source gets the MCP guide, not web
  // injection.
  if (mcp_capable()) return HandoffDeliveryMode::kMcpGuide;
  if (is_cloud()) return HandoffDeliveryMode::kWebInject;
  return HandoffDeliveryMode::kClipboard;
}

std::string_view SourceId::milestone() const {
  // Same precedence as delivery_mode: MCP first, then cloud.
  if (mcp_capable()) return "M1";
  return is_cloud() ? "M2" : "M3";
}

std::string_view as_str(ReleaseLocale l) { return kLocales[static_cast<size_t>(l)]; }

// Trims the text, lowercases ASCII and matches by prefix. It never fails. "zh-Hant-TW" gives
// kZhTw, "ZH_cn" gives kZhCn, and "" or "fr" gives kEn. The zh-tw, zh-hk and zh-hant checks must
// come before the plain "zh" check, which would catch them.
ReleaseLocale locale_from_lossy(std::string_view text) {
  std::string t(base::utf8::trim(text));
  for (auto& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto starts = [&](std::string_view p) { return t.starts_with(p); };
  if (t.empty()) return ReleaseLocale::kEn;
  if (starts("zh-tw") || starts("zh-hk") || starts("zh-hant")) return ReleaseLocale::kZhTw;
  if (starts("zh")) return ReleaseLocale::kZhCn;
  if (starts("ko")) return ReleaseLocale::kKo;
  if (starts("ja")) return ReleaseLocale::kJa;
  return ReleaseLocale::kEn;
}

// Accepts an exact, case-sensitive name either as a string ("ko") or as a one-key object whose
// value is null ({"ko": null}). Anything else fails as an invalid type.
Result<ReleaseLocale> locale_from_json(const ordered_json& v) {
  auto variant = [](std::string_view name) -> Result<ReleaseLocale> {
    for (size_t i = 0; i < kLocales.size(); ++i) {
      if (kLocales[i] == name) return static_cast<ReleaseLocale>(i);
    }
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `en`, `zh-CN`, `zh-TW`, `ko`, `ja`", name));
  };
  if (v.is_string()) return variant(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return variant(v.begin().key());
  return fail(base::json::invalid_type(v, "enum ReleaseLocale"));
}

ordered_json ConversationSummary::to_json() const {
  return ordered_json{
      {"id", id},
      {"sourceId", source_id.as_str()},
      {"externalId", external_id},
      {"title", title},
      {"displayTitle", opt(display_title)},
      {"projectLabel", opt(project_label)},
      {"previewText", preview_text},
      {"messageCount", message_count},
      {"firstMessageAt", first_message_at},
      {"lastMessageAt", last_message_at},
      {"pinned", pinned},
      {"favorited", favorited},
      {"archived", archived},
      {"userNote", user_note},
      {"tags", strings(tags)},
      {"redactedCount", redacted_count},
      {"hasMemoryCard", has_memory_card},
      {"threadId", opt(thread_id)},
      {"threadTitle", opt(thread_title)},
      {"partialWarnings", strings(partial_warnings)},
  };
}

ordered_json ConversationMessage::to_json() const {
  return ordered_json{
      {"seq", seq},
      {"role", role},
      {"contentRaw", content_raw},
      {"contentRedacted", content_redacted},
      {"redactedCount", redacted_count},
      {"createdAt", opt(created_at)},
  };
}

ordered_json ConversationDetail::to_json() const {
  ordered_json msgs = ordered_json::array();
  for (const auto& m : messages) msgs.push_back(m.to_json());
  return ordered_json{{"summary", summary.to_json()}, {"messages", std::move(msgs)}};
}

ordered_json MemoryCard::to_json() const {
  return ordered_json{
      {"conversationId", conversation_id},
      {"cliProvider", cli_provider},
      {"sourceContentHash", source_content_hash},
      {"isStale", is_stale},
      {"goal", goal},
      {"decisions", strings(decisions)},
      {"constraints", strings(constraints)},
      {"openQuestions", strings(open_questions)},
      {"renderedMarkdown", rendered_markdown},
      {"createdAt", created_at},
      {"updatedAt", updated_at},
  };
}

// The scan note is nested as its own object, or is null when there is none.
ordered_json AppSourceInfo::to_json() const {
  return ordered_json{
      {"id", id.as_str()},
      {"kind", as_str(kind)},
      {"capability", as_str(capability)},
      {"milestone", milestone},
      {"enabled", enabled},
      {"mcpSupported", mcp_supported},
      {"mcpConfigured", mcp_configured},
      {"installDetected", install_detected},
      {"conversationCount", conversation_count},
      {"lastScanAt", opt(last_scan_at)},
      {"lastErrorCode", opt(last_error_code)},
      {"lastScanNote", last_scan_note ? last_scan_note->to_json() : ordered_json(nullptr)},
  };
}

ordered_json TaskThreadSummary::to_json() const {
  ordered_json sources = ordered_json::array();
  // Sources are written as their slugs.
  for (auto s : source_ids) sources.push_back(s.as_str());
  return ordered_json{
      {"id", id},
      {"title", title},
      {"description", description},
      {"itemCount", item_count},
      {"sourceIds", std::move(sources)},
      {"createdAt", created_at},
      {"updatedAt", updated_at},
  };
}

ordered_json TaskThreadNode::to_json() const {
  return ordered_json{
      {"threadId", thread_id},
      {"conversationId", conversation_id},
      {"parentConversationId", opt(parent_conversation_id)},
      {"linkOrigin", link_origin},
      {"handoffId", opt(handoff_id)},
      {"position", position},
      {"linkedAt", linked_at},
      {"summary", summary.to_json()},
  };
}

ordered_json TaskThreadDetail::to_json() const {
  ordered_json list = ordered_json::array();
  for (const auto& n : nodes) list.push_back(n.to_json());
  return ordered_json{{"thread", thread.to_json()}, {"nodes", std::move(list)}};
}

ordered_json CliProviderInfo::to_json() const {
  return ordered_json{
      {"id", id},
      {"displayName", display_name},
      {"installed", installed},
      {"binaryPath", opt(binary_path)},
      {"installHint", install_hint},
  };
}

// Keys are in the order of kSettingsFields, which the array form of from_json reads by position.
ordered_json DesktopSettings::to_json() const {
  return ordered_json{
      {"locale", as_str(locale)},
      {"autostart", autostart},
      {"desensitizeDefault", desensitize_default},
      {"firstLocalToCloudPreviewDone", first_local_to_cloud_preview_done},
      {"alwaysPreviewBeforePush", always_preview_before_push},
      {"defaultMaxChars", default_max_chars},
  };
}

Result<DesktopSettings> DesktopSettings::from_json(const ordered_json& v) {
  DesktopSettings s;
  // The array form needs exactly six elements, read by position. For example, ["en", true] fails
  // on its length.
  if (v.is_array()) {
    if (v.size() != kSettingsFields.size()) {
      return fail(base::json::invalid_length(v.size(), "struct DesktopSettings with 6 elements"));
    }
    for (size_t i = 0; i < kSettingsFields.size(); ++i) {
      if (auto st = kSettingsFields[i].read(s, v[i]); !st) return fail(st.error());
    }
    return s;
  }
  // In the object form, keys that no field names are skipped. A field whose key appears twice
  // fails, and so does any field that is missing. For example, {"locale":"en"} fails with a
  // missing "autostart".
  if (!v.is_object()) return fail(base::json::invalid_type(v, "struct DesktopSettings"));
  std::array<bool, kSettingsFields.size()> seen{};
  for (const auto& [key, value] : v.items()) {
    for (size_t i = 0; i < kSettingsFields.size(); ++i) {
      if (key != kSettingsFields[i].key) continue;
      if (seen[i]) return fail(base::json::duplicate_field(key));
      seen[i] = true;
      if (auto st = kSettingsFields[i].read(s, value); !st) return fail(st.error());
    }
  }
  for (size_t i = 0; i < kSettingsFields.size(); ++i) {
    if (!seen[i]) return fail(base::json::missing_field(kSettingsFields[i].key));
  }
  return s;
}

namespace {

// Indexed by the Reason value; as_str and from_json both rely on this order.
constexpr std::array<std::string_view, 8> kScanReasons = {
    "linked_agent_folder", "linked_sessions_folder", "linked",     "too_large",
    "changed",             "hard_links",             "not_a_file", "error",
};

ordered_json text_or_null(const std::string& text) {
  // An empty text becomes null, and optional_text reads null back as empty, so the two round-trip.
  return text.empty() ? ordered_json(nullptr) : ordered_json(text);
}

// A text member of `v` that may be null or absent (the empty text); none
// when it is something else.
std::optional<std::string> optional_text(const ordered_json& v, const char* key) {
  // An absent or null member gives the empty text. Any other non-string type gives none, and
  // from_json then rejects the whole problem.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view as_str(ScanProblem::Reason reason) {
  return kScanReasons[static_cast<size_t>(reason)];
}

ScanProblem ScanProblem::shown(Reason reason, std::string_view path, std::string variable,
                               std::string_view detail) {
  // Control characters are escaped in the path and the detail but not in the variable.
  return {reason, base::utf8::escape_controls(path), std::move(variable),
          base::utf8::escape_controls(detail)};
}

// Builds one sentence from the reason. kError and any value the switch does not match fall through
// to the generic line below. For example, kLinkedSessionsFolder with a detail reads "P is a
// symbolic link; … (set VAR=DETAIL, or put the real folder in place of the link)".
std::string ScanProblem::words() const {
  constexpr std::string_view kFolderLinks =
      "is a symbolic link; agents' folders are read only when reached without links";
  constexpr std::string_view kReplaceLink = "put the real folder in place of the link";
  switch (reason) {
    case Reason::kLinkedAgentFolder:
      return fmt::format("{} {} (set {} to the real folder)", path, kFolderLinks, variable);
    case Reason::kLinkedSessionsFolder:
      if (detail.empty()) return fmt::format("{} {} ({})", path, kFolderLinks, kReplaceLink);
      return fmt::format("{} {} (set {}={}, or {})", path, kFolderLinks, variable, detail,
                         kReplaceLink);
    case Reason::kLinked:
      return fmt::format("{} is a symbolic link; sessions reached through links are not read "
                         "(put what it points to in place of the link)",
                         path);
    case Reason::kTooLarge:
      return fmt::format("{} is larger than {}; larger session files are not read", path, detail);
    case Reason::kChanged:
      return fmt::format("{} changed while it was read; the next scan reads it again", path);
    case Reason::kHardLinks:
      return fmt::format("{} has more than one hard link; such files are not read (replace it "
                         "with a copy of its own)",
                         path);
    case Reason::kNotAFile:
      return fmt::format("{} is not a regular file", path);
    case Reason::kError:
      break;
  }
  // With no path, the detail alone is the message.
  return path.empty() ? detail : fmt::format("{} was not read: {}", path, detail);
}

ordered_json ScanProblem::to_json() const {
  return ordered_json{
      {"reason", as_str(reason)},
      {"path", text_or_null(path)},
      {"variable", text_or_null(variable)},
      {"detail", text_or_null(detail)},
  };
}

std::optional<ScanProblem> ScanProblem::from_json(const ordered_json& v) {
  // Returns none, not an error, for any malformed part. The reason must be one of kScanReasons'
  // names, and its position there becomes the enum value.
  if (!v.is_object()) return std::nullopt;
  auto reason = v.find("reason");
  if (reason == v.end() || !reason->is_string()) return std::nullopt;
  auto known = std::find(kScanReasons.begin(), kScanReasons.end(), reason->get<std::string>());
  if (known == kScanReasons.end()) return std::nullopt;
  auto path = optional_text(v, "path");
  auto variable = optional_text(v, "variable");
  auto detail = optional_text(v, "detail");
  if (!path || !variable || !detail) return std::nullopt;
  return ScanProblem{static_cast<Reason>(known - kScanReasons.begin()), std::move(*path),
                     std::move(*variable), std::move(*detail)};
}

std::string SourceScanProblem::line() const {
  // A failure reads "codex: …", while a skip reads "codex: skipped: …".
  return fmt::format("{}: {}{}", source.as_str(), failed ? "" : "skipped: ", problem.words());
}

ordered_json ScanNote::to_json() const {
  ordered_json list = ordered_json::array();
  for (const ScanProblem& p : skipped) list.push_back(p.to_json());
  return ordered_json{
      {"scannedAt", scanned_at},
      {"failure", failure ? failure->to_json() : ordered_json(nullptr)},
      {"skippedCount", skipped_count},
      {"skipped", std::move(list)},
      {"fileLimitReached", file_limit_reached},
  };
}

std::optional<ScanNote> ScanNote::from_json(const ordered_json& v) {
  // scannedAt, failure, skippedCount and skipped are required. failure may be null, but if present
  // it must be a valid problem, and every entry of skipped must be too. skippedCount is not
  // checked against the list's length. fileLimitReached may be absent, which keeps the ScanNote
  // default, but must be a boolean if present.
  if (!v.is_object()) return std::nullopt;
  auto at = v.find("scannedAt");
  auto failure = v.find("failure");
  auto count = v.find("skippedCount");
  auto skipped = v.find("skipped");
  if (at == v.end() || !at->is_number_integer() || failure == v.end() || count == v.end() ||
      !count->is_number_unsigned() || skipped == v.end() || !skipped->is_array()) {
    return std::nullopt;
  }
  ScanNote note;
  note.scanned_at = at->get<int64_t>();
  if (!failure->is_null()) {
    note.failure = ScanProblem::from_json(*failure);
    if (!note.failure) return std::nullopt;
  }
  note.skipped_count = count->get<uint64_t>();
  for (const ordered_json& entry : *skipped) {
    auto problem = ScanProblem::from_json(entry);
    if (!problem) return std::nullopt;
    note.skipped.push_back(std::move(*problem));
  }
  if (auto limit = v.find("fileLimitReached"); limit != v.end()) {
    if (!limit->is_boolean()) return std::nullopt;
    note.file_limit_reached = limit->get<bool>();
  }
  return note;
}

bool ScanReport::any_failed() const {
  // False for an empty list.
  return std::any_of(problems.begin(), problems.end(),
                     [](const SourceScanProblem& p) { return p.failed; });
}

ordered_json ScanReport::to_json() const {
  // Only the counts and warnings are written; the per-source problems are not.
  return ordered_json{
      {"scannedSources", scanned_sources},
      {"addedOrUpdated", added_or_updated},
      {"skippedUnchanged", skipped_unchanged},
      {"warnings", strings(warnings)},
  };
}

ordered_json HandoffPreview::to_json() const {
  return ordered_json{
      {"handoffId", handoff_id},
      {"fromConversationId", from_conversation_id},
      {"fromSourceId", from_source_id.as_str()},
      {"targetSourceId", target_source_id.as_str()},
      {"deliveryMode", as_str(delivery_mode)},
      {"requiresPreviewModal", requires_preview_modal},
      {"isCrossBoundaryToCloud", is_cross_boundary_to_cloud},
      {"desensitized", desensitized},
      {"redactedCount", redacted_count},
      {"payloadText", payload_text},
      {"targetInstallDetected", target_install_detected},
  };
}

ordered_json HandoffExecuteResult::to_json() const {
  return ordered_json{
      {"handoffId", handoff_id},
      {"deliveryMode", as_str(delivery_mode)},
      {"copiedToClipboard", copied_to_clipboard},
      {"launchedTarget", launched_target},
      {"launchNote", launch_note},
  };
}

ordered_json McpConfigureResult::to_json() const {
  return ordered_json{
      {"sourceId", source_id.as_str()},
      {"configured", configured},
      {"configPath", config_path},
      {"backupPath", opt(backup_path)},
      {"errorCode", opt(error_code)},
      {"manualSnippet", opt(manual_snippet)},
  };
}

}  // namespace quorvel::store
