// Where the desktop commands meet the shell.
//
// `bind_commands` is the one place that names the command dispatcher and
// the tray's scan for the shell (dispatch.h); start-up calls it once with
// the application state.
#pragma once

#include "app_state.h"
#include "dispatch.h"

namespace quorvel::desktop {

CommandBinding bind_commands(AppState& state);

}  // namespace quorvel::desktop
