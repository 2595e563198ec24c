/*
 * Routes a command name and its JSON arguments to one of 27 command functions through a fixed
 * table. Each entry holds the name, the help text for its keys, whether it runs on its own thread,
 * the text for a failure that escapes it, and a captureless adapter. The adapter calls `run`,
 * which decodes each argument with `decode` and calls the command, and then `result_text` turns
 * the command's result into JSON text. `dispatch` parses the argument text and hands it to
 * `dispatch_value`. That function either runs the entry at once through `run_guarded` and
 * `answer`, or hands it to a detached thread that is counted by the shared `Tasks` counter.
 */
#include "command_dispatch.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "command.h"
#include "conversation_commands.h"
#include "handoff_commands.h"
#include "payloads.h"
#include "refinement_commands.h"
#include "scan_commands.h"
#include "setup_commands.h"
#include "thread_commands.h"

namespace quorvel::desktop {
namespace {

using nlohmann::ordered_json;

// A command's outcome as it reaches the caller: JSON text or error text.
using Outcome = CommandResult<std::string>;

// One call as a command adapter sees it.
struct Call {
  // A view of the entry's name, which lives in the static table, so it stays valid for the whole
  // process.
  std::string_view cmd;
  // A reference to arguments owned by the caller or by a thread's task; a Call must not outlive
  // the adapter call it was made for.
  const ordered_json& args;
};

// Result values ------------------------------------------------------------

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// A record through its `to_json`, lists as arrays, an absent record as null.
template <typename T>
ordered_json result_json(const T& value) {
  // Records are checked first through their member `to_json`. For example, a vector of
  // conversation summaries becomes an array of each summary's `to_json`, and an absent memory card
  // becomes null.
  if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else if constexpr (IsOptional<T>::value) {
    return value ? result_json(*value) : ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    ordered_json list = ordered_json::array();
    for (const auto& item : value) list.push_back(result_json(item));
    return list;
  } else {
    // Any other result type stops compilation here, so a command with a new result type needs its
    // own branch.
    static_assert(std::is_same_v<T, std::string>, "no JSON form for this result");
    return ordered_json(value);
  }
}

template <typename T>
Outcome result_text(CommandResult<T> result) {
  // A command's error text passes through unchanged.
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    // Commands with no value, such as `update_curation`, answer with the JSON text null.
    return std::string("null");
  } else {
    return base::json::dump_ordered(result_json(*result));
  }
}

// Arguments ------------------------------------------------------------------

// A key that must be present, read by `read` (json.h, payloads.h).
template <typename T>
struct Required {
  using Value = T;
  std::string_view key;
  // A plain function pointer: `as_string`, `as_bool`, or a payload's `from_json`.
  Result<T> (*read)(const ordered_json&);
};

// A text that may be absent or null.
struct OptionalText {
  using Value = std::optional<std::string>;
  std::string_view key;
};

Required<std::string> text(std::string_view key) { return {key, base::json::as_string}; }
Required<bool> flag(std::string_view key) { return {key, base::json::as_bool}; }
template <typename T>
Required<T> record(std::string_view key, Result<T> (*read)(const ordered_json&)) {
  return {key, read};
}

// When the arguments are not an object (an array or a number, say), every key counts as absent.
// Required keys then fail as missing, and optional texts become nullopt.
const ordered_json* find_key(const Call& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

std::string invalid_arg(const Call& call, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.cmd, why);
}

template <typename T>
CommandResult<T> decode(const Call& call, const Required<T>& param) {
  const ordered_json* value = find_key(call, param.key);
  if (value == nullptr) {
    // For `get_conversation_detail` without the key, this gives "invalid args `conversationId` for
    // command `get_conversation_detail`: command get_conversation_detail missing required key
    // conversationId".
    return std::unexpected(invalid_arg(
        call, param.key, fmt::format("command {} missing required key {}", call.cmd, param.key)));
  }
  auto read = param.read(*value);
  // A key that is present but unreadable, null included, fails with the reader's message.
  if (!read) return std::unexpected(invalid_arg(call, param.key, read.error().message()));
  return std::move(*read);
}

CommandResult<std::optional<std::string>> decode(const Call& call, const OptionalText& param) {
  const ordered_json* value = find_key(call, param.key);
  // Null counts as absent only for optional texts; required keys send null on to their reader.
  if (value == nullptr || value->is_null()) return std::nullopt;
  auto read = base::json::as_string(*value);
  if (!read) return std::unexpected(invalid_arg(call, param.key, read.error().message()));
  return std::optional<std::string>(std::move(*read));
}

// Decodes the arguments in order, stopping at the first failure, and calls
// `command(state, values...)` with them.
template <typename Command, typename... Params>
Outcome run(const Call& call, AppState& state, Command&& command, const Params&... params) {
  // Holds the first decoding error. Once it is set, each later argument is skipped without being
  // read.
  std::optional<std::string> failed;
  // Returns an empty optional when this argument was skipped or failed, and an engaged one when it
  // was decoded.
  [[maybe_unused]] auto next = [&]<typename Param>(const Param& param) {
    std::optional<typename Param::Value> value;
    if (failed) return value;
    auto decoded = decode(call, param);
    if (decoded) {
      value.emplace(std::move(*decoded));
    } else {
      failed = std::move(decoded.error());
    }
    return value;
  };
  // A braced list runs its elements in order.
  std::tuple<std::optional<typename Params::Value>...> values{next(params)...};
  // The command never runs once an argument has failed.
  if (failed) return std::unexpected(std::move(*failed));
  // Every optional is engaged here, because no decode failed, so dereferencing each one is valid.
  return std::apply([&](auto&... value) { return result_text(command(state, *value...)); },
                    values);
}

// The table ------------------------------------------------------------------

// The text of a failure escaping a command, given its description.
using FailureText = std::string (*)(std::string_view cause);

struct CommandEntry {
  std::string_view name;
  // The argument keys for the help text: "?" marks an optional key, braces
  // the keys of a record.
  std::string_view args;
  // Whether each call runs on a thread of its own.
  bool own_thread;
  // Used only for failures that escape the adapter. A command's own errors keep their own text.
  FailureText failure;
  Outcome (*adapter)(AppState&, const Call&);
};

std::string internal_failure(std::string_view cause) {
  return error_with_cause("internal_error", cause);
}
std::string scan_failure(std::string_view cause) {
  return error_with_cause("scan_task_failed", cause);
}
std::string toggle_failure(std::string_view cause) {
  return error_with_cause("toggle_task_failed", cause);
}
// Ignores the description, so every escaping failure of a refinement gives the same text.
std::string refine_failure(std::string_view) { return "refine_task_join_error"; }

constexpr std::string_view kPayload = "payload";
constexpr std::string_view kConversationId = "conversationId";
constexpr std::string_view kSourceId = "sourceId";
constexpr std::string_view kThreadId = "threadId";

// The size is fixed at 27. Adding or removing an entry means changing this count and the counts
// stated in the header.
constexpr std::array<CommandEntry, 27> kCommands = {{
    {"get_bootstrap_state", "", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, get_bootstrap_state); }},
    {"scan_now", "", true, scan_failure,
     [](AppState& s, const Call& c) { return run(c, s, scan_now); }},
    {"toggle_source", "sourceId, enabled", true, toggle_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, toggle_source, text(kSourceId), flag("enabled"));
     }},
    {"list_conversations", "payload {sourceId?, search?, pinnedOnly?, favoritedOnly?, limit?}", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, list_conversations, record(kPayload, ListQueryPayload::from_json));
     }},
    {"get_conversation_detail", "conversationId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, get_conversation_detail, text(kConversationId));
     }},
    {"update_curation", "payload {conversationId, displayTitle?, pinned?, favorited?, archived?, userNote?, tags?}", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, update_curation, record(kPayload, CurationPayload::from_json));
     }},
    {"soft_delete_conversation", "conversationId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, soft_delete_conversation, text(kConversationId));
     }},
    {"get_memory_card", "conversationId", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, get_memory_card, text(kConversationId)); }},
    {"save_memory_card_edits", "payload {conversationId, goal, decisions, constraints, openQuestions}", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, save_memory_card_edits,
                  record(kPayload, SaveMemoryCardPayload::from_json));
     }},
    {"list_cli_providers", "", false, internal_failure,
     [](AppState& s, const Call& c) {
       // This command takes no state, so the lambda fits it to the `command(state)` shape that
       // `run` calls.
       return run(c, s, [](AppState&) { return list_cli_providers(); });
     }},
    {"refine_conversation", "conversationId, cliProvider", true, refine_failure,
     [](AppState& s, const Call& c) {
       return run(
           c, s,
           [](AppState& state, const std::string& conversation_id, const std::string& provider) {
             return refine_conversation(state, conversation_id, provider);
           },
           text(kConversationId), text("cliProvider"));
     }},
    {"cancel_refinement", "", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, cancel_refinement); }},
    {"prepare_handoff", "payload {conversationId, targetSourceId, desensitizeOverride?}", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, prepare_handoff, record(kPayload, HandoffPreparePayload::from_json));
     }},
    {"execute_handoff", "payload {handoffId, fromConversationId, targetSourceId, payloadText, desensitized, previewConfirmed, alwaysPreviewNextTime?}", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, execute_handoff, record(kPayload, HandoffExecutePayload::from_json));
     }},
    {"save_settings", "settings {locale, autostart, desensitizeDefault, firstLocalToCloudPreviewDone, alwaysPreviewBeforePush, defaultMaxChars}", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, save_settings, record("settings", settings_from_json));
     }},
    {"configure_source_mcp", "sourceId", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, configure_source_mcp, text(kSourceId)); }},
    {"remove_source_mcp", "sourceId", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, remove_source_mcp, text(kSourceId)); }},
    {"preview_mcp_config_path", "sourceId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, preview_mcp_config_path, text(kSourceId));
     }},
    {"register_native_messaging", "extensionId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, register_native_messaging, text("extensionId"));
     }},
    {"list_task_threads", "", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, list_task_threads); }},
    {"get_task_thread_detail", "threadId", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, get_task_thread_detail, text(kThreadId)); }},
    {"get_conversation_thread_detail", "conversationId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, get_conversation_thread_detail, text(kConversationId));
     }},
    {"create_task_thread", "title, initialConversationId?", false, internal_failure,
     [](AppState& s, const Call& c) {
       // The only optional argument in the table; it decodes to nullopt when absent or null.
       return run(c, s, create_task_thread, text("title"),
                  OptionalText{"initialConversationId"});
     }},
    {"add_conversation_to_thread", "threadId, conversationId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, add_conversation_to_thread, text(kThreadId), text(kConversationId));
     }},
    {"remove_conversation_from_thread", "threadId, conversationId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, remove_conversation_from_thread, text(kThreadId), text(kConversationId));
     }},
    {"merge_task_threads", "sourceThreadId, targetThreadId", false, internal_failure,
     [](AppState& s, const Call& c) {
       return run(c, s, merge_task_threads, text("sourceThreadId"), text("targetThreadId"));
     }},
    {"delete_task_thread", "threadId", false, internal_failure,
     [](AppState& s, const Call& c) { return run(c, s, delete_task_thread, text(kThreadId)); }},
}};

// A linear, byte-exact comparison over the 27 names. Both `dispatch` and `dispatch_value` call it,
// so a call made through `dispatch` looks the name up twice.
const CommandEntry* find_command(std::string_view cmd) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.name == cmd) return &entry;
  }
  return nullptr;
}

// Running and answering --------------------------------------------------------

// Runs the command; a failure escaping it becomes its failure text.
Outcome run_guarded(const CommandEntry& entry, AppState& state, const ordered_json& args) {
  // Catches failures that escape the adapter, such as those from decoding or from turning the
  // result into text, and gives them the entry's failure text.
  try {
    return entry.adapter(state, Call{entry.name, args});
  } catch (const std::exception& e) {
    return std::unexpected(entry.failure(e.what()));
  } catch (...) {
    // For a failure that is no standard exception, the scan command, for example, answers
    // "scan_task_failed: unknown failure".
    return std::unexpected(entry.failure("unknown failure"));
  }
}

// Uses the reply once; a failure inside the reply is its own business.
void answer(const CommandReply& reply, Outcome outcome) noexcept {
  // The function is noexcept, so a reply that throws would end the process. Swallowing the
  // exception also makes sure a thread still reaches `tasks->end()` after answering.
  try {
    if (outcome) {
      reply(true, std::move(*outcome));
    } else {
      reply(false, std::move(outcome.error()));
    }
  } catch (...) {
  }
}

bool is_blank(std::string_view text) {
  // An empty text counts as blank too, because the search then returns npos.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Counts own-thread calls that have begun but not yet been answered. `begin` runs before the
// thread starts, and `end` runs after the thread has answered.
class CommandDispatcher::Tasks {
 public:
  void begin() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void end() {
    std::lock_guard lock(mu_);
    // The waiters are woken only when the count drops to zero; `wait_idle` checks the count again
    // before it returns.
    if (--running_ == 0) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    // Returns at the first moment the count is zero, so tasks started during the wait also hold it
    // up.
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

CommandDispatcher::CommandDispatcher(AppState& state)
    : state_(&state), tasks_(std::make_shared<Tasks>()) {}

bool CommandDispatcher::dispatch(std::string_view cmd, std::string_view args_json,
                                 CommandReply reply) const {
  // An unknown name returns false before any parsing, so even invalid argument text leaves the
  // reply unused.
  if (find_command(cmd) == nullptr) return false;
  // Blank text becomes an empty object, so each required key then reports itself as missing.
  if (is_blank(args_json)) return dispatch_value(cmd, ordered_json::object(), std::move(reply));
  auto args =
      base::json::parse_strict(args_json, {.duplicates = base::json::DuplicateKeys::kKeepAll});
  if (!args) {
    // Unparseable text is answered here and still returns true, because the name is known.
    answer(reply, std::unexpected(fmt::format("invalid args for command `{}`: {}", cmd,
                                              args.error().message())));
    return true;
  }
  return dispatch_value(cmd, std::move(*args), std::move(reply));
}

bool CommandDispatcher::dispatch_value(std::string_view cmd, ordered_json args,
                                       CommandReply reply) const {
  const CommandEntry* entry = find_command(cmd);
  if (entry == nullptr) return false;
  if (!entry->own_thread) {
    // Runs on the caller's thread and answers before returning.
    answer(reply, run_guarded(*entry, *state_, args));
    return true;
  }

  // The task owns the call; the reply stays reachable here in case the
  // thread cannot be started.
  struct Task {
    ordered_json args;
    CommandReply reply;
  };
  // Shared between this frame and the thread. If the thread cannot start, the lambda's copy is
  // gone, but the reply can still be reached through `task`.
  auto task = std::make_shared<Task>(Task{std::move(args), std::move(reply)});
  // Counted before the thread exists, so the thread's `end` can never come before this `begin` and
  // drive the count below zero.
  tasks_->begin();
  try {
    // Captures by value: `entry` points into the static table, `state` is a raw pointer to state
    // that must outlive the thread, and `tasks` keeps the counter alive.
    std::thread([entry, state = state_, tasks = tasks_, task] {
      answer(task->reply, run_guarded(*entry, *state, task->args));
      tasks->end();
    }).detach();
  } catch (const std::exception& e) {
    // `std::thread` throws `std::system_error` when it cannot start. The call is answered with the
    // entry's failure text, for example "scan_task_failed: " and the reason, and the count is
    // undone.
    answer(task->reply, std::unexpected(entry->failure(e.what())));
    tasks_->end();
  }
  return true;
}

void CommandDispatcher::wait_for_tasks() const { tasks_->wait_idle(); }

std::string command_usage() {
  std::string out;
  for (const CommandEntry& entry : kCommands) {
    // Pads each name to 32 columns and shows "(none)" for a command without arguments.
    out += fmt::format("  {:<32} {}", entry.name, entry.args.empty() ? "(none)" : entry.args);
    out += '\n';
  }
  return out;
}

}  // namespace quorvel::desktop
