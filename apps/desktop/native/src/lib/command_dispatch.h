// The dispatcher of the 27 desktop commands.
//
// `dispatch` matches a command name byte for byte against the 27 names (no
// trimming, case folding or prefixes). Any other name returns false and
// leaves the reply unused. A known name returns true, and the call is then
// answered through its reply exactly once: `reply(true, json)` with the
// result as JSON text (camelCase records; null for nothing or an absent
// record), or `reply(false, text)` with the command's error text.
//
// Arguments are the top-level keys of one JSON object (repeated keys: the
// first counts), decoded in the command's order; the first that fails ends
// the call, and the command does not run:
//   "invalid args `{key}` for command `{cmd}`: {why}", where `why` is
//   "command {cmd} missing required key {key}" for an absent key, or the
//   JSON reader's reason for null where a value is needed, a wrong JSON
//   type, or a record that does not decode
// `initialConversationId` may be absent or null. Other keys are ignored, and
// a value that is no object has no keys. An argument text that is not JSON
// is refused as a whole: "invalid args for command `{cmd}`: {why}".
//
// `scan_now`, `toggle_source` and `refine_conversation` run each call on a
// thread of its own, started at once: several, of the same command too, run
// together. They decode their arguments there and answer from there. A
// failure escaping their work becomes "scan_task_failed: " or
// "toggle_task_failed: " and its description, or "refine_task_join_error".
// The other 24 run inside `dispatch`; a failure escaping one of them becomes
// "internal_error: " and its description.
//
// Copies of a dispatcher share its tasks. `wait_for_tasks` blocks until every
// task started so far has answered. The state must outlive every task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"

namespace quorvel::desktop {

// Answers one call; callable from any thread.
using CommandReply = std::function<void(bool ok, std::string body)>;

// The 27 commands, one line each: the name and its argument keys ("?"
// after an optional key; braces around the keys of a record).
std::string command_usage();

class CommandDispatcher {
 public:
  explicit CommandDispatcher(AppState& state);

  // `args_json` is the argument object as JSON text; blank means none.
  bool dispatch(std::string_view cmd, std::string_view args_json, CommandReply reply) const;
  // The same with the argument object already read.
  bool dispatch_value(std::string_view cmd, nlohmann::ordered_json args, CommandReply reply) const;

  void wait_for_tasks() const;

 private:
  class Tasks;  // the tasks still running

  AppState* state_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace quorvel::desktop
