/*
 * Answers the window's start-up and list commands straight from the real store, for the window
 * test. The dispatcher counts every call, answers scan_now from a detached thread after 50 ms with
 * an empty scan summary, returns false for names is_served does not list, and sends the rest
 * through run. run holds the store guard for the whole command and replies with JSON text or the
 * error's message.
 */
#include "fake_commands.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "payloads.h"

namespace quorvel::desktop::window_test {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json array_of(const std::vector<T>& records) {
  ordered_json out = ordered_json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

Result<ordered_json> bootstrap(AppState& state, QuorvelDb& db) {
  auto sources = db.list_sources_filtered();
  if (!sources) return fail(sources.error());
  auto settings = db.get_settings();
  if (!settings) return fail(settings.error());
  return ordered_json{
      {"sources", array_of(*sources)},
      {"settings", settings->to_json()},
      {"mcpBinaryPath", state.paths.mcp_binary.string()},
      {"extensionStatus",
       {{"hostName", "com.quorvel.desktop"},
        {"nmhBinaryPath", state.paths.nmh_binary.string()},
        {"extensionId", nullptr},
        {"lastHeartbeatAt", nullptr},
        {"connectedRecently", false},
        {"browsers", ordered_json::array()}}},
  };
}

Result<ordered_json> list(QuorvelDb& db, const ordered_json& args) {
  // A missing payload key reaches from_json as null; unset flags become false and an unset limit
  // becomes 150.
  auto payload = ListQueryPayload::from_json(args.value("payload", ordered_json()));
  if (!payload) return fail(payload.error());
  ConversationListQuery query;
  query.search = payload->search;
  query.pinned_only = payload->pinned_only.value_or(false);
  query.favorited_only = payload->favorited_only.value_or(false);
  query.limit = payload->limit.value_or(150);
  // An empty source id means no filter; an unknown name fails with from_str's error.
  if (payload->source_id && !payload->source_id->empty()) {
    auto source = SourceId::from_str(*payload->source_id);
    if (!source) return fail(source.error());
    query.source_id = *source;
  }
  auto rows = db.list_conversations(query);
  if (!rows) return fail(rows.error());
  return array_of(*rows);
}

Result<ordered_json> run(AppState& state, const std::string& cmd, const ordered_json& args) {
  auto db = state.db();
  // A store that cannot be taken fails every served command with the guard's error.
  if (!db) return fail(db.error());
  if (cmd == "get_bootstrap_state") return bootstrap(state, **db);
  if (cmd == "list_conversations") return list(**db, args);
  if (cmd == "list_task_threads") {
    auto threads = (**db).list_task_threads();
    if (!threads) return fail(threads.error());
    return array_of(*threads);
  }
  if (cmd == "get_conversation_detail") {
    auto detail = (**db).get_conversation_detail(args.value("conversationId", ""));
    if (!detail) return fail(detail.error());
    // A conversation that does not exist answers null, not an error.
    return *detail ? (**detail).to_json() : ordered_json();
  }
  if (cmd == "list_cli_providers") return ordered_json::array();
  return ordered_json();  // get_memory_card, get_conversation_thread_detail
}

// Has to list the same names run handles: a name listed here without a branch in run answers null.
bool is_served(const std::string& cmd) {
  for (auto name : {"get_bootstrap_state", "list_conversations", "list_task_threads",
                    "get_conversation_detail", "list_cli_providers", "get_memory_card",
                    "get_conversation_thread_detail"}) {
    if (cmd == name) return true;
  }
  return false;
}

}  // namespace

CommandBinding bind_fake_commands(AppState& state) {
  Dispatch dispatch = [&state](const std::string& cmd, const std::string& args_json,
                               Reply reply) {
    // Counted before any check, so unknown names are counted too.
    ++dispatched_calls;
    if (cmd == "scan_now") {
      // The reply moves into the thread; the dispatcher returns at once and the answer comes later
      // from another thread.
      std::thread([reply = std::move(reply)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply(true, R"({"scannedSources":0,"addedOrUpdated":0,"skippedUnchanged":0,"warnings":[]})");
      }).detach();
      return true;
    }
    // false tells the caller that the name is no command.
    if (!is_served(cmd)) return false;
    auto result = run(state, cmd, ordered_json::parse(args_json));
    if (!result) {
      reply(false, result.error().message());
    } else {
      reply(true, result->dump());
    }
    return true;
  };
  // The tray's scan always fails, without touching the store.
  ScanNow scan_now = []() -> std::expected<void, std::string> {
    return std::unexpected(std::string("fake_scan_failed"));
  };
  return CommandBinding{std::move(dispatch), std::move(scan_now)};
}

}  // namespace quorvel::desktop::window_test
