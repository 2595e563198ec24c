/*
 * Plays the StatusNotifierWatcher on the session bus for the window test. start asks for the
 * watcher's name, registers the watcher object once the bus is acquired, and turns the main
 * context until the name is acquired. Items that register are kept under mu_ as a (bus name,
 * object path) pair for the driving thread; property reads report a host as present and list that
 * item. menu and click act as a tray host: they read the item's Menu property for the menu's path,
 * then call dbusmenu's GetLayout or Event synchronously.
 */
#include "fake_tray_host.h"

namespace quorvel::desktop::window_test {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Takes ownership of error and frees it; a null error reads as "no answer".
Error dbus_error(const char* what, GError* error) {
  Error e(std::string(what) + ": " + (error != nullptr ? error->message : "no answer"));
  if (error != nullptr) g_error_free(error);
  return e;
}

// Gets the session bus for each call and drops it afterwards; a floating params is consumed, the
// reply is checked against reply unless that is null, and the caller owns the result.
Result<GVariant*> call(const std::string& bus, const std::string& path, const char* interface,
                       const char* method, GVariant* params, const GVariantType* reply) {
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (conn == nullptr) return fail(dbus_error("session bus", error));
  GVariant* result = g_dbus_connection_call_sync(conn, bus.c_str(), path.c_str(), interface, method,
                                                 params, reply, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                 nullptr, &error);
  g_object_unref(conn);
  if (result == nullptr) return fail(dbus_error(method, error));
  return result;
}

}  // namespace

void FakeTrayHost::start() {
  // Static because GDBus keeps this table for as long as the object stays registered.
  static const GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* conn, const gchar*, gpointer self) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // The XML declares one interface, so interfaces[0] is the watcher; the registration holds
        // its own reference, so the node can be released next.
        g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0],
                                          &kVTable, self, nullptr, nullptr);
        g_dbus_node_info_unref(node);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<FakeTrayHost*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
  // The shell asks whether a tray host is there as it starts.
  while (!owned_) g_main_context_iteration(nullptr, TRUE);
}

void FakeTrayHost::on_method_call(GDBusConnection*, const gchar* sender, const gchar*,
                                  const gchar*, const gchar* method, GVariant* params,
                                  GDBusMethodInvocation* call, gpointer self) {
  auto* host = static_cast<FakeTrayHost*>(self);
  // service is either an object path, paired with the sender's bus name, or a bus name at the
  // default path: "/Item" from ":1.42" gives (":1.42", "/Item"), and ":1.42" gives (":1.42",
  // "/StatusNotifierItem").
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // Locked because item, menu and click read the item from another thread.
    std::lock_guard lock(host->mu_);
    // A later registration replaces the earlier one.
    host->item_ = service[0] == '/' ? std::pair{std::string(sender), std::string(service)}
                                    : std::pair{std::string(service), std::string("/StatusNotifierItem")};
  }
  // Every method, RegisterStatusNotifierHost included, gets an empty reply.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* FakeTrayHost::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                        const gchar*, const gchar* name, GError**,
                                        gpointer self) {
  auto* host = static_cast<FakeTrayHost*>(self);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The remaining readable property is RegisteredStatusNotifierItems: empty, or the one item as
  // bus name followed by path, such as ":1.42/StatusNotifierItem".
  std::lock_guard lock(host->mu_);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (host->item_) {
    g_variant_builder_add(&items, "s", (host->item_->first + host->item_->second).c_str());
  }
  return g_variant_builder_end(&items);
}

std::optional<std::pair<std::string, std::string>> FakeTrayHost::item() {
  std::lock_guard lock(mu_);
  return item_;
}

Result<std::string> FakeTrayHost::menu_path() {
  auto registered = item();
  if (!registered) return fail("no StatusNotifier item registered");
  auto reply = call(registered->first, registered->second, "org.freedesktop.DBus.Properties",
                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
                    G_VARIANT_TYPE("(v)"));
  if (!reply) return fail(reply.error());
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  // The variant holds an object path, which g_variant_get_string reads as it reads a string.
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(*reply);
  return path;
}

Result<std::vector<TrayMenuEntry>> FakeTrayHost::menu() {
  auto path = menu_path();
  if (!path) return fail(path.error());
  const char* no_properties[] = {nullptr};
  // Parent 0 is the root and depth -1 takes every level, though only the root's direct children
  // become entries below.
  auto reply = call(item()->first, *path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii^as)", 0, -1, no_properties),
                    G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!reply) return fail(reply.error());

  std::vector<TrayMenuEntry> entries;
  // The reply is (revision, layout) and a layout is (id, properties, children), so this takes the
  // layout and then its children.
  GVariant* root = g_variant_get_child_value(*reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is a variant boxing its own layout.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    TrayMenuEntry entry;
    g_variant_get_child(child, 0, "i", &entry.id);
    const gchar* text = nullptr;
    // The label is optional and otherwise stays empty; the borrowed text is copied into the entry
    // before the reply is released.
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.separator = g_strcmp0(text, "separator") == 0;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return entries;
}

Status FakeTrayHost::click(int id) {
  auto path = menu_path();
  if (!path) return fail(path.error());
  // Sends a click with int32 0 as its data and timestamp 0; no reply type is checked.
  auto reply = call(item()->first, *path, "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return fail(reply.error());
  g_variant_unref(*reply);
  return {};
}

}  // namespace quorvel::desktop::window_test
