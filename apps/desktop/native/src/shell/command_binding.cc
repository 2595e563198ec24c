#include "command_binding.h"

#include <string>
#include <utility>

#include "command_dispatch.h"
#include "scan_commands.h"

namespace quorvel::desktop {

// Every page call goes to the command dispatcher; the tray's scan is the
// scan command run on the tray's own thread, its report unused.
CommandBinding bind_commands(AppState& state) {
  return CommandBinding{
      .dispatch =
          [dispatcher = CommandDispatcher(state)](const std::string& cmd,
                                                  const std::string& args_json, Reply reply) {
            return dispatcher.dispatch(cmd, args_json, std::move(reply));
          },
      .scan_now = [&state]() -> std::expected<void, std::string> {
        auto report = scan_now(state);
        if (!report) return std::unexpected(std::move(report.error()));
        return {};
      },
  };
}

}  // namespace quorvel::desktop
