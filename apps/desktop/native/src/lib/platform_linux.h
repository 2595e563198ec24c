// The Linux platform: desktop entries, the default browser and the
// clipboard tools of X11 and Wayland.
//
// An application is installed when one of its desktop entries lies in an
// `applications` folder of the XDG data folders (the user's first, then
// those of $XDG_DATA_DIRS), or one of its executables is on PATH. It is
// opened by launching its desktop entries found, in order, through GIO
// (loaded on the first launch; it starts the application detached) until one
// starts. A web address is handed to `xdg-open`, which may stay in the
// foreground with the browser: when it is still running after two seconds
// (or its shorter bound) it has started the browser; it is left running (and
// reaped when it ends), and the answer is yes. A text goes to `wl-copy`
// under Wayland, else to `xclip` or `xsel` under X; with no display there is
// no clipboard.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace quorvel::desktop {

// "applications" in $XDG_DATA_HOME (when absolute, else ~/.local/share),
// then in each absolute folder of $XDG_DATA_DIRS (when unset or empty,
// /usr/local/share and /usr/share).
std::vector<std::filesystem::path> application_dirs(const DesktopEnv& env);

// The first regular file named `desktop_id` in those folders.
std::optional<std::filesystem::path> find_desktop_entry(const DesktopEnv& env,
                                                        std::string_view desktop_id);

// The clipboard tool to run, with its arguments, or none.
std::optional<std::vector<std::string>> clipboard_command(const DesktopEnv& env);

// Starts the application of a desktop entry file, detached.
bool launch_desktop_entry(const std::filesystem::path& entry);

std::unique_ptr<DesktopPlatform> make_linux_platform(DesktopEnv env, ToolLimits limits);

}  // namespace quorvel::desktop
