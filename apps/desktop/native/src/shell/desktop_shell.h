// The desktop application's window, page and tray on GTK 3, WebKitGTK and
// an Ayatana app indicator.
//
// `DesktopShell` is one GtkApplication with the id "com.quorvel.desktop":
// starting the program again only activates the running one, which shows
// its window. The first activation creates the window "main" with the web
// view of the embedded page and then runs the setup step, the tray
// (tray.h); a failed setup is a fatal stop.
//
// The page is served from quorvel://localhost/ (page_files.h), a scheme
// marked secure and CORS-enabled. The bridge (bridge.h) is injected into
// that page only; its messages must carry the run's key and come from the
// page's own address, and its command calls go to the command binding
// (dispatch.h), whose replies may come from any thread and are delivered on
// the main loop. A scan started from the tray runs on a thread of its own;
// a failure is one "tray scan: " line on standard error, and the report of
// one that ran is handed to the page on the main loop (bridge.h). Every
// navigation to another address and every new window is refused; the
// context menu keeps only editing items; the developer tools exist only in
// debug builds.
//
// Closing the window hides it while a tray host is on the session bus (an
// owner of org.kde.StatusNotifierWatcher), and quits when there is none,
// since a hidden window could not be shown again. Whether there is one is
// asked once at start-up, before the page loads, so that the bridge tells
// the page (its settings say what closing does), and followed from then on
// for the close decision. Ctrl+Q and "Quit Quorvel"
// quit: the process ends at once with status 0, without running static
// destructors, since a tray scan may still be using the store.
#pragma once

#include <memory>
#include <string_view>

#include "app_config.h"
#include "dispatch.h"

namespace quorvel::desktop {

class DesktopShell {
 public:
  DesktopShell(AppConfig config, CommandBinding commands);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Runs the event loop; returns its status only when it ends by itself.
  int run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Ends the process at once with `status`, after flushing the standard
// streams; static destructors do not run.
[[noreturn]] void exit_now(int status);

// Writes `report` to standard error and ends the process with status 101.
// Before that, when standard error is not a terminal (the program was
// started from a menu, say) and a display can be opened, it shows the
// report in a message dialog, "Quorvel stopped with an error", and waits
// until the user closes it. Called on the main thread.
[[noreturn]] void fatal_stop(std::string_view report);

}  // namespace quorvel::desktop
