// The desktop application from start to end.
//
// `run` performs the start-up (shell_startup.h), builds the application
// configuration on its own thread (app_config.h), binds the commands
// (command_binding.h) and gives the main thread to the shell
// (desktop_shell.h) until the application quits. A fatal stop writes its
// report to standard error, shows it in a message dialog where a user
// would otherwise see nothing (`fatal_stop`), and ends the process with
// status 101 before any window exists; so does a shell that cannot start
// ("error while running Quorvel desktop application").
#pragma once

#include <functional>

#include "app_state.h"
#include "dispatch.h"

namespace quorvel::desktop {

using BindCommands = std::function<CommandBinding(AppState&)>;

[[noreturn]] void run();
// `run` with another command binding.
[[noreturn]] void run_with(const BindCommands& bind);

}  // namespace quorvel::desktop
