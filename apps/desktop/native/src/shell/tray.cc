#include "tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <optional>
#include <string>

namespace quorvel::desktop {

void on_tray_item(std::string_view id, const TrayActions& actions) {
  if (id == "open") {
    actions.open();
  } else if (id == "scan") {
    actions.scan();
  } else if (id == "quit") {
    actions.quit();
  }
}

namespace {

constexpr const char* kIconName = "quorvel-tray";

// Writes the icon as PNG into a private folder of the runtime directory and
// returns its path; none when it cannot be written.
std::optional<std::string> write_icon_file(const WindowIcon& icon) {
  const std::string dir = std::string(g_get_user_runtime_dir()) + "/com.quorvel.desktop";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               WindowIcon::kSize, WindowIcon::kSize,
                                               WindowIcon::kSize * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return std::nullopt;
  const std::string path = dir + "/" + kIconName + ".png";
  const bool written = g_file_set_contents_full(path.c_str(), png, static_cast<gssize>(size),
                                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
  g_free(png);
  if (!written) return std::nullopt;
  return path;
}

struct MenuItemData {
  std::string_view id;
  const TrayActions* actions;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<MenuItemData*>(data);
  on_tray_item(item->id, *item->actions);
}

void free_menu_item_data(gpointer data, GClosure*) { delete static_cast<MenuItemData*>(data); }

}  // namespace

Status install_tray(const WindowIcon& icon, TrayActions actions) {
  // The actions live as long as the tray, which is the rest of the process.
  auto* kept = new TrayActions(std::move(actions));

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : kTrayMenu) {
    GtkWidget* item;
    if (entry.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
      g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate),
                            new MenuItemData{entry.id, kept}, free_menu_item_data,
                            GConnectFlags{});
    }
    if (item == nullptr) return fail("tray: cannot create the menu entries");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  // The image goes by its absolute path: an icon theme path of our own
  // crashes the indicator's fallback when no tray host is present.
  const auto icon_file = write_icon_file(icon);
  AppIndicator* indicator =
      app_indicator_new(std::string(kTrayId).c_str(), icon_file ? icon_file->c_str() : "",
                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return fail("tray: cannot create the tray icon");
  app_indicator_set_title(indicator, "Quorvel");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace quorvel::desktop
