// The tray icon and its menu.
//
// `install_tray` creates the tray icon "quorvel-tray" (tooltip "Quorvel",
// the default window icon as its image) with the menu "Open Quorvel",
// "Scan local Agents now", a separator and "Quit Quorvel", whose items call
// the matching action on the main thread. The icon is published as a
// StatusNotifier item through an Ayatana app indicator; its image goes to a
// private folder of the user's runtime directory, since the indicator takes
// images by file. Without that file the icon has no image of its own.
#pragma once

#include <functional>
#include <string_view>

#include "app_config.h"
#include "base/error.h"

namespace quorvel::desktop {

inline constexpr std::string_view kTrayId = "quorvel-tray";

struct TrayActions {
  std::function<void()> open;
  std::function<void()> scan;
  std::function<void()> quit;
};

// The menu: item ids and texts in order; an empty id is a separator.
struct TrayEntry {
  std::string_view id;
  std::string_view text;
};
inline constexpr TrayEntry kTrayMenu[] = {
    {"open", "Open Quorvel"},
    {"scan", "Scan local Agents now"},
    {"", ""},
    {"quit", "Quit Quorvel"},
};

// Runs the action of the item `id` (exact match); any other id does nothing.
void on_tray_item(std::string_view id, const TrayActions& actions);

// Creates the tray icon; it lives until the process ends.
Status install_tray(const WindowIcon& icon, TrayActions actions);

}  // namespace quorvel::desktop
