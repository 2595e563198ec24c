// Starting the desktop application at login.
//
// The autostart file starts the executable given at the next login: on
// macOS the LaunchAgent property list `Library/LaunchAgents/
// com.quorvel.desktop.plist` in the home folder, on Linux the XDG autostart
// entry `quorvel-desktop.desktop` in `$XDG_CONFIG_HOME/autostart` (else
// `~/.config/autostart`). Nothing is loaded into the running session.
//
// `save_with_autostart` ties the file to the stored settings: it writes or
// removes the file through the safe-editing protocol (under
// `config_edit::edit_lock()`), then saves the settings, and puts the file
// back as it was when the store refuses them.
//
// `started_program` reads back which program an autostart file starts, so
// that an installation being removed can take out the entry naming it
// (`remove_entry_within`).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/platform_paths.h"
#include "clients/config_edit.h"

namespace quorvel::clients::autostart {

inline constexpr std::string_view kLaunchAgentLabel = "com.quorvel.desktop";
inline constexpr std::string_view kDesktopEntryName = "quorvel-desktop.desktop";
inline constexpr const char* kInvalidExecutablePath = "invalid_executable_path";
inline constexpr const char* kMissingHomeDirectory = "missing_home_directory";

// Where the autostart file of `os` lives; on Linux an absolute
// `xdg_config_home` replaces `home`/.config. nullopt without a home folder
// to use. Pure.
std::optional<std::filesystem::path> autostart_path_for(base::platform::Os os,
                                                        const std::optional<std::filesystem::path>& home,
                                                        const char* xdg_config_home);
// The running system's; "missing_home_directory" when there is none.
Result<std::filesystem::path> autostart_path();

// The LaunchAgent property list that runs `executable` at load, its path
// XML-escaped. "invalid_executable_path" when the path is not UTF-8 or
// holds a control character.
Result<std::string> launch_agent_plist(const std::filesystem::path& executable);
// The desktop entry that runs `executable`, quoted by the desktop-entry
// rules. Same refusal.
Result<std::string> desktop_entry(const std::filesystem::path& executable);
Result<std::string> autostart_text_for(base::platform::Os os,
                                       const std::filesystem::path& executable);

// The program the autostart text of `os` starts: on Linux the first
// argument of the `Exec` key of the [Desktop Entry] group (string escapes,
// quoting and "%%" undone), on macOS the first string of the
// `ProgramArguments` array (entities undone). nullopt when it names none.
// Pure; the inverse of `autostart_text_for`.
std::optional<std::filesystem::path> started_program(base::platform::Os os, std::string_view text);
// The program the autostart file at `file` starts, read under the edit
// lock; nullopt when there is no file or it names none. A file error of
// config_edit.h as it is.
Result<std::optional<std::filesystem::path>> started_program_of(const std::filesystem::path& file,
                                                                base::platform::Os os = base::platform::current_os());
// Removes the autostart file at `file`, under the edit lock and without a
// backup (as switching start at login off does), when the program it
// starts lies within `folder` (base/files.h `is_within`). No file, or one
// starting a program elsewhere, is nothing to do. A file the safe-editing
// protocol refuses to read is left as it is and is the failure.
config_edit::Removal remove_entry_within(const std::filesystem::path& file, const std::filesystem::path& folder,
                                         base::platform::Os os = base::platform::current_os());

// The file side of saving the settings. With `executable` (autostart on)
// the file at `file` is written with the text for it, without (off) it is
// removed; then `save_settings` runs. When it fails the file gets its
// previous text back (or is removed when there was none) and its error is
// returned; when that rollback fails too, the message is the store's,
// "; autostart rollback failed: " and the rollback's. A file failure
// before the save is returned as it is, and nothing is saved.
Status save_with_autostart(const std::filesystem::path& file,
                           const std::optional<std::filesystem::path>& executable,
                           const std::function<Status()>& save_settings,
                           base::platform::Os os = base::platform::current_os());

}  // namespace quorvel::clients::autostart
