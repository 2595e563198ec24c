#include "command_binding.h"

#include <string>

namespace quorvel::desktop {

// Until the command dispatcher is linked in, no call names a command (the
// page receives the not-found refusal) and the tray's scan fails.
CommandBinding bind_commands(AppState&) {
  return CommandBinding{
      .dispatch = [](const std::string&, const std::string&, Reply) { return false; },
      .scan_now = []() -> std::expected<void, std::string> {
        return std::unexpected(std::string("scan_unavailable"));
      },
  };
}

}  // namespace quorvel::desktop
