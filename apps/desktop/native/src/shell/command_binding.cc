#include "command_binding.h"

#include <string>
#include <utility>

#include "base/json.h"
#include "command_dispatch.h"
#include "scan_commands.h"

namespace quorvel::desktop {

// Every page call goes to the command dispatcher; the tray's scan is the
// scan command run on the tray's own thread, its report for the page.
CommandBinding bind_commands(AppState& state) {
  return CommandBinding{
      .dispatch =
          [dispatcher = CommandDispatcher(state)](const std::string& cmd,
                                                  const std::string& args_json, Reply reply) {
            return dispatcher.dispatch(cmd, args_json, std::move(reply));
          },
      .scan_now = [&state]() -> std::expected<std::string, std::string> {
        auto report = scan_now(state);
        if (!report) return std::unexpected(std::move(report.error()));
        return base::json::dump_ordered(report->to_json());
      },
  };
}

}  // namespace quorvel::desktop
