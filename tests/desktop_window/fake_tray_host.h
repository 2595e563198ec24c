// A tray host on the session bus, for the window test.
//
// `FakeTrayHost::start` (main thread, before the event loop) owns
// org.kde.StatusNotifierWatcher, returning once it does, and records the
// StatusNotifier item that registers with it. `menu` reads the item's exported menu and `click`
// chooses one of its entries, as a tray host does; both block and may be
// called from any thread but the main one.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::desktop::window_test {

struct TrayMenuEntry {
  int id = 0;
  std::string label;  // empty for a separator
  bool separator = false;
};

class FakeTrayHost {
 public:
  void start();

  // The registered item as (bus name, object path), once there is one.
  std::optional<std::pair<std::string, std::string>> item();

  Result<std::vector<TrayMenuEntry>> menu();
  Status click(int id);

 private:
  static void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                             gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError**, gpointer self);
  Result<std::string> menu_path();

  bool owned_ = false;  // main thread only
  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;
};

}  // namespace quorvel::desktop::window_test
