// The two tools: find_context and get_context_pack.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "handoff/pack.h"
#include "redact/redact.h"
#include "server.h"

namespace quorvel::mcp {
namespace {

// How often a store without its tables is looked at during the grace.
constexpr auto kCreationPoll = std::chrono::milliseconds(10);

// Every key must be one of `allowed`. An empty object passes, while {"topic":"x","extra":1} fails.
bool only_members(const OrderedJson& args, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : args.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

// A string that is not blank after trimming and within `max` (in characters
// or bytes, as the caller counts).
std::optional<std::string> checked_text(const OrderedJson& v, size_t max, bool count_bytes) {
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  // Characters and bytes can differ: "é" counts as 1 character but 2 bytes.
  size_t length = count_bytes ? s.size() : base::utf8::count_chars(s);
  // Length is measured on the untrimmed string, and the untrimmed string is what is returned. Only
  // the blank test uses the trimmed form.
  if (length > max || base::utf8::trim(s).empty()) return std::nullopt;
  return s;
}

// An unsigned value above INT64_MAX saturates to INT64_MAX. A number with a fraction, such as 4.0,
// is not an integer and gives nullopt.
std::optional<int64_t> integer_value(const OrderedJson& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// An absent text becomes JSON null. A present one is redacted first.
Json nullable(const std::optional<std::string>& s) {
  return s ? Json(redact::redact(*s)) : Json(nullptr);
}

// The display title is preferred when one exists, otherwise the stored title is used. Either way
// it is redacted.
Json session_title(const store::ConversationSummary& s) {
  return redact::redact(s.display_title ? *s.display_title : s.title);
}

Json candidate_json(const store::SearchCandidate& c) {
  const store::ConversationSummary& s = c.summary;
  return Json{{"id", s.id},
              {"source", s.source_id.as_str()},
              {"title", session_title(s)},
              {"project", nullable(s.project_label)},
              {"preview", redact::redact(s.preview_text)},
              {"last_message_at", s.last_message_at},
              {"has_memory_card", s.has_memory_card},
              {"thread_title", nullable(s.thread_title)}};
}

Json recent_json(const store::ConversationSummary& s) {
  return Json{{"id", s.id},
              {"source", s.source_id.as_str()},
              {"title", session_title(s)},
              {"last_message_at", s.last_message_at}};
}

// Whether every text in `v` is valid UTF-8 (ids are read from the store as
// they are; redacted texts are valid by construction).
bool all_texts_valid(const Json& v) {
  // Recurses through arrays and object values. Object keys are not checked.
  if (v.is_string()) return base::utf8::is_valid(v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) {
    return std::all_of(v.begin(), v.end(), [](const Json& e) { return all_texts_valid(e); });
  }
  return true;
}

// A result object as the tool's text; a store text that is not valid UTF-8
// cannot be encoded and makes the call a database error.
Json text_result(const Json& body) {
  if (!all_texts_valid(body)) return McpServer::tool_failure("database_error", true);
  return McpServer::tool_content(quorvel::base::json::dump_compact(body));
}

}  // namespace

// Deduplicates on the whole formatted line, so a different reason or detail is said again but an
// identical one is said once per run.
void McpServer::complain_once(const Error& why) {
  if (!complain_) return;
  std::string line = fmt::format("quorvel-mcp: {}: {}\n", store::kOpenStoreFailed, why.full());
  if (complaints_said_.insert(line).second) complain_(line);
}

OpenedDb McpServer::open_db() {
  struct stat st;
  // Only a path that does not exist counts as missing without a complaint. Any other lstat failure
  // falls through and lets the open report it.
  if (::lstat(options_.db_path.c_str(), &st) != 0 && errno == ENOENT) {
    return {OpenedDb::Kind::kMissing, std::nullopt};
  }
  const auto grace_ends = std::chrono::steady_clock::now() + kStoreCreationGrace;
  for (;;) {
    auto db = store::QuorvelDb::open_read_only(options_.db_path, options_.db_named_by);
    if (db) return {OpenedDb::Kind::kOpen, std::move(*db)};
    // Another program holds the store while creating it, so the store is treated as not yet
    // created and nothing is said.
    if (db.error().message() == store::kStoreBeingCreated) return {OpenedDb::Kind::kMissing, std::nullopt};
    // Only a store lacking the conversations table is retried, polling every 10 ms for up to 500
    // ms, which is about 50 attempts. Every other error, or the same one once the grace has run
    // out, is complained about once and reported as an error.
    if (db.error().message() != store::kNoConversationsTable || std::chrono::steady_clock::now() >= grace_ends) {
      complain_once(db.error());
      return {OpenedDb::Kind::kError, std::nullopt};
    }
    std::this_thread::sleep_for(kCreationPoll);
  }
}

std::optional<Json> McpServer::handle_find_context(const OrderedJson& args) {
  if (!only_members(args, {"topic", "limit", "source"})) return std::nullopt;
  auto topic_it = args.find("topic");
  if (topic_it == args.end()) return std::nullopt;
  // The topic is measured in characters, up to 256, while get_context_pack measures its ids in
  // bytes.
  auto topic = checked_text(*topic_it, 256, /*count_bytes=*/false);
  if (!topic) return std::nullopt;
  std::optional<store::SourceId> source;
  if (auto it = args.find("source"); it != args.end()) {
    if (!it->is_string()) return std::nullopt;
    auto parsed = store::SourceId::from_str(it->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    source = *parsed;
  }
  // The default is 4. An explicit value must be an integer from 1 to 10, so 0, 11 or 4.5 makes the
  // arguments invalid.
  uint64_t limit = 4;
  if (auto it = args.find("limit"); it != args.end()) {
    auto n = integer_value(*it);
    if (!n || *n < 1 || *n > 10) return std::nullopt;
    limit = static_cast<uint64_t>(*n);
  }

  // The warning appears only when the caller named no source and the server was started without a
  // client.
  auto unknown_client = [&](bool source_given) {
    return !source_given && !options_.client ? Json::array({"current_client_unknown"})
                                             : Json::array();
  };
  OpenedDb opened = open_db();
  if (opened.kind == OpenedDb::Kind::kError) return tool_failure("database_error", true);
  // With no store yet, the answer is a normal not_found result rather than a failure. Here the
  // warning depends only on whether the client is known.
  if (opened.kind == OpenedDb::Kind::kMissing) {
    return text_result(Json{{"candidates", Json::array()},
                            {"reason", "database_not_initialized"},
                            {"recent_sessions", Json::array()},
                            {"status", "not_found"},
                            {"warnings", unknown_client(false)}});
  }
  store::QuorvelDb& db = *opened.db;
  // Without an explicit source, conversations from the agent's own client are left out. Naming a
  // source lifts that exclusion.
  std::optional<store::SourceId> exclude = source ? std::nullopt : options_.client;
  Json warnings = unknown_client(source.has_value());
  auto hits =
      db.search_conversations(std::string(base::utf8::trim(*topic)), source, exclude, limit);
  if (!hits) return tool_failure("database_error", true);
  if (!hits->empty()) {
    Json candidates = Json::array();
    for (const auto& hit : *hits) candidates.push_back(candidate_json(hit));
    // best_id is the first hit, so the store's ordering decides which conversation is suggested.
    return text_result(Json{{"best_id", hits->front().summary.id},
                            {"candidates", std::move(candidates)},
                            {"status", "ok"},
                            {"warnings", std::move(warnings)}});
  }
  // When nothing matches, up to 5 recent sessions are listed instead, with an empty query and the
  // same source and exclusion filters.
  auto recent = db.list_recent_filtered("", exclude, source, 5);
  if (!recent) return tool_failure("database_error", true);
  Json sessions = Json::array();
  for (const auto& s : *recent) sessions.push_back(recent_json(s));
  return text_result(Json{{"candidates", Json::array()},
                          {"recent_sessions", std::move(sessions)},
                          {"status", "not_found"},
                          {"warnings", std::move(warnings)}});
}

std::optional<Json> McpServer::handle_get_context_pack(const OrderedJson& args) {
  if (!only_members(args, {"ids", "max_chars", "handoff_id"})) return std::nullopt;
  auto ids = args.find("ids");
  // Exactly one id is accepted, matching the schema's minItems and maxItems of 1.
  if (ids == args.end() || !ids->is_array() || ids->size() != 1) return std::nullopt;
  auto id = checked_text((*ids)[0], 96, /*count_bytes=*/true);
  if (!id) return std::nullopt;
  std::optional<int64_t> max_chars;
  if (auto it = args.find("max_chars"); it != args.end()) {
    // Any integer passes here. The range is settled below by the clamp at 0 and then by
    // clamp_budget.
    max_chars = integer_value(*it);
    if (!max_chars) return std::nullopt;
  }
  if (auto it = args.find("handoff_id"); it != args.end()) {
    // When present, handoff_id must be a non-blank string of at most 64 bytes.
    if (!checked_text(*it, 64, /*count_bytes=*/true)) return std::nullopt;
  }

  OpenedDb opened = open_db();
  // A missing store means the conversation cannot exist, so the failure is not retryable, unlike
  // database_error.
  if (opened.kind == OpenedDb::Kind::kMissing) return tool_failure("context_not_found", false);
  if (opened.kind == OpenedDb::Kind::kError) return tool_failure("database_error", true);
  store::QuorvelDb& db = *opened.db;
  auto settings = db.get_settings();
  if (!settings) return tool_failure("database_error", true);
  // Precedence runs from the argument, to the command-line default, to the stored setting. For
  // example, max_chars -5 becomes 0 here before clamp_budget adjusts it.
  uint64_t budget = max_chars ? static_cast<uint64_t>(std::max<int64_t>(*max_chars, 0))
                    : options_.default_max_chars ? *options_.default_max_chars
                                                 : settings->default_max_chars;
  budget = handoff::pack::clamp_budget(budget);
  auto text = handoff::pack::read_context_pack(db, *id, options_.client, settings->locale, budget);
  if (!text) return tool_failure("database_error", true);
  // The outer result failed means a store error. An empty inner value means no such conversation.
  if (!*text) return tool_failure("context_not_found", false);
  if (!base::utf8::is_valid(**text)) return tool_failure("database_error", true);
  return tool_content(**text);
}

}  // namespace quorvel::mcp
