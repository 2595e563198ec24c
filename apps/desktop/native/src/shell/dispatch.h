// What the shell needs from the command dispatcher.
//
// The shell hands every command call from its page to one `Dispatch`
// function, on the main thread, with the command name, the argument object
// as JSON text and a `Reply`. The dispatcher returns false, without using
// the reply, for a name that is no command; the shell then refuses the call
// itself. Otherwise it answers through the reply exactly once, at once or
// later from any thread: `reply(true, json)` resolves the page's call with
// the result's JSON text, `reply(false, text)` rejects it with the error
// text as a bare string. A reply dropped unanswered rejects the call.
//
// `ScanNow` runs one scan of the local agents for the tray, on the calling
// thread, and gives its report as JSON text (the `scan_now` result), or the
// error text when it fails.
#pragma once

#include <expected>
#include <functional>
#include <string>

namespace quorvel::desktop {

using Reply = std::function<void(bool ok, std::string body)>;
using Dispatch = std::function<bool(const std::string& cmd, const std::string& args_json, Reply reply)>;
using ScanNow = std::function<std::expected<std::string, std::string>()>;

// The commands as the shell reaches them.
struct CommandBinding {
  Dispatch dispatch;
  ScanNow scan_now;
};

}  // namespace quorvel::desktop
