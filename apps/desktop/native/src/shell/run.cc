/*
 * Runs the steps in a fixed order (start-up, configuration, GTK, command binding, shell), and any
 * failure goes to `fatal_stop`.
 */
#include "run.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "app_config.h"
#include "command_binding.h"
#include "desktop_shell.h"
#include "shell_startup.h"

namespace quorvel::desktop {

void run() { run_with(bind_commands); }

void run_with(const BindCommands& bind) {
  // Named first, so that a dialog of a fatal stop carries the name too.
  g_set_prgname(std::string(kPackageName).c_str());
  auto state = start_desktop(StartupSystem::real(kWindowLockWait));
  if (!state) fatal_stop(state.error().report());

  auto config = build_app_config_on_own_thread();
  if (!config) fatal_stop(config.error().full());

  if (!gtk_init_check(nullptr, nullptr)) {
    fatal_stop("error while running Quorvel desktop application: cannot open the display");
  }
  // The commands are bound to the state `start_desktop` returned, only once the display is open.
  DesktopShell shell(std::move(*config), bind(**state));
  const int status = shell.run();
  // A non-zero event loop status is a fatal stop; only a clean end exits with 0.
  if (status != 0) {
    fatal_stop("error while running Quorvel desktop application: the event loop ended with status " +
               std::to_string(status));
  }
  exit_now(0);
}

}  // namespace quorvel::desktop
