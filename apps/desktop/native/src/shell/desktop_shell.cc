/*
 * Runs the program as one GtkApplication whose Impl holds the configuration, the command binding,
 * this run's bridge key, the window, the view and the tray-host flag. Impl is handed as user data
 * to the GTK, D-Bus and WebKit callbacks. The startup signal installs the quit action and starts
 * following the tray watcher name. The first activate builds the window and web view, loads the
 * page and installs the tray; later activations only show the window again. Requests on the
 * private scheme are served from the configured page files. Bridge messages become PendingCall
 * objects whose answers, like tray scan reports from detached threads, are posted back to the main
 * loop through g_idle_add.
 */
#include "desktop_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge.h"
#include "shell_startup.h"
#include "tray.h"

namespace quorvel::desktop {

// The flushes come first because _exit skips stdio buffers and atexit handlers; without them,
// buffered output on either stream would be lost.
void exit_now(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

namespace {

constexpr const char* kStoppedHeading = "Quorvel stopped with an error";

// Shows `report` in a message dialog and waits until it is closed. Only when
// standard error is not a terminal, since from a terminal the report is read
// there (and a virtual display, as `make run` starts without a real one,
// would hide the dialog and keep the process waiting), and only when a
// display can be opened.
void show_fatal_report(std::string_view report) {
  // gtk_init_check returns false when no display can be opened, so the function returns without a
  // dialog instead of aborting.
  if (::isatty(STDERR_FILENO) || !gtk_init_check(nullptr, nullptr)) return;
  while (report.ends_with('\n')) report.remove_suffix(1);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", kStoppedHeading);
  // The report passes through a "%s" format, so percent signs in it are shown as they are rather
  // than read as conversions.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(report).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
  // gtk_dialog_run spins a nested main loop and returns only once the dialog is closed; this is
  // how the process waits for the user.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

void fatal_stop(std::string_view report) {
  // The report is written raw with its size, so it goes out in full even when it holds no
  // terminator. A missing final newline is added on the next line.
  std::fwrite(report.data(), 1, report.size(), stderr);
  if (!report.ends_with('\n')) std::fputc('\n', stderr);
  std::fflush(stderr);
  // Standard error is already flushed here, so the report is out even while the dialog waits.
  show_fatal_report(report);
  exit_now(kFatalExitStatus);
}

namespace {

#ifdef NDEBUG
constexpr gboolean kDeveloperTools = FALSE;
#else
constexpr gboolean kDeveloperTools = TRUE;
#endif

constexpr const char* kScheme = "quorvel";
// Matches every path under the page's host on the private scheme; it limits the injected bridge
// script to the page.
constexpr const char* kOwnPagePattern = "quorvel://localhost/*";
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";

// An answer on its way to the page; delivered on the main loop.
struct Answer {
  // Each of these holds the reference that PendingCall took; deliver_answer drops both after
  // returning the value.
  WebKitScriptMessageReply* reply;  // owned
  JSCContext* context;              // owned
  std::string text;
};

gboolean deliver_answer(gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  // The text goes through GBytes so the JavaScript string is built from an explicit length rather
  // than from a NUL-terminated copy.
  GBytes* bytes = g_bytes_new(answer->text.data(), answer->text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(answer->context, bytes);
  webkit_script_message_reply_return_value(answer->reply, value);
  g_object_unref(value);
  g_bytes_unref(bytes);
  webkit_script_message_reply_unref(answer->reply);
  g_object_unref(answer->context);
  delete answer;
  // Returning G_SOURCE_REMOVE makes the idle source run exactly once.
  return G_SOURCE_REMOVE;
}

// One message from the page that waits for its answer. `answer` may be
// called from any thread; only the first call counts. A call dropped
// without an answer is rejected.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  // The destructor answers so that a call dropped by the dispatcher is rejected. If the call was
  // already answered, the flag in answer turns this into a no-op.
  ~PendingCall() { answer(reply_error("command ended without an answer")); }

  void answer(std::string text) {
    // exchange sets the flag and returns its old value atomically, so when two threads answer at
    // once only one posts.
    if (answered_.exchange(true)) return;
    // The references pass to the Answer here and are released on the main loop. Since answer
    // always runs at least once, from the destructor if nowhere else, each reference is handed
    // over exactly once.
    g_idle_add(deliver_answer, new Answer{reply_, context_, std::move(text)});
  }

 private:
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The reply handed to the dispatcher for one call.
Reply reply_for(std::shared_ptr<PendingCall> call) {
  // The lambda shares ownership of the call, so the PendingCall lives while any copy of the reply
  // exists. When the last copy is dropped unanswered, its destructor rejects the call.
  return [call = std::move(call)](bool ok, std::string body) {
    if (!ok) return call->answer(reply_error(body));
    // A success body that is not valid JSON is turned into a rejection, so the page only receives
    // results it can parse.
    if (!nlohmann::json::accept(body)) return call->answer(reply_error("invalid JSON result"));
    call->answer(reply_ok(body));
  };
}

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      // The inspector item survives only in debug builds, where kDeveloperTools is TRUE.
      return kDeveloperTools;
    default:
      return false;
  }
}

// Keeps the editing items of a context menu, with no leading, trailing or
// doubled separators; no menu when none is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                         WebKitHitTestResult*, gpointer) {
  // The loop walks a copy of the list because removing items changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!webkit_context_menu_item_is_separator(item) &&
        !is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);

  items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_item = false;
  WebKitContextMenuItem* trailing = nullptr;
  // A separator is kept only when it directly follows an item, so leading and doubled separators
  // are removed at once. The last kept separator is remembered and removed after the loop if no
  // item came after it. For item, separator, separator, item, separator: the first separator
  // stays, the second is removed in the loop and the last is removed after it.
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!webkit_context_menu_item_is_separator(item)) {
      after_item = true;
      trailing = nullptr;
    } else if (after_item) {
      after_item = false;
      trailing = item;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  if (trailing != nullptr) webkit_context_menu_remove(menu, trailing);
  // Returning TRUE for an empty menu marks the event handled, so no menu appears.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// Whether the session bus has a tray host now; false without a session bus.
// The bus answers at once; the time limit only bounds a bus that hangs.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // A failed call, including one cut off by the 2000 ms limit, gives null and counts as no tray
  // host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kTrayWatcher), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Allows navigation to the embedded page only and refuses every new window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A request without a URI is refused just like a foreign address.
      if (uri != nullptr && is_own_page(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // Other decision kinds, such as responses, are left to WebKit's default handling by returning
    // FALSE.
    default:
      return FALSE;
  }
}

}  // namespace

struct DesktopShell::Impl {
  Impl(AppConfig c, CommandBinding b) : config(std::move(c)), commands(std::move(b)) {}

  AppConfig config;
  CommandBinding commands;
  // A fresh key is made for each run and stays fixed for the life of Impl. The injected script
  // receives it, and parse_bridge_message checks every bridge message against it.
  const std::string bridge_key = new_bridge_key();

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Read once at startup for the injected script, then kept current by the name watcher;
  // on_close_request reads it.
  bool tray_host = false;

  // Application ------------------------------------------------------------

  static void on_startup(GApplication* app, gpointer self) {
    static_cast<Impl*>(self)->start_up(GTK_APPLICATION(app));
  }

  static void on_activate(GApplication*, gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // A later activation, such as starting the program again, only shows the existing window.
    if (impl->window != nullptr) return impl->show_main_window();
    impl->create_window();
    // This runs only on the first activation, so the tray is installed exactly once and after the
    // window exists.
    impl->set_up();
  }

  void start_up(GtkApplication* application) {
    g_set_application_name(std::string(kProductName).c_str());

    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    // The unary plus turns the capture-less lambda into a plain function pointer, which G_CALLBACK
    // needs.
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer) {
                       exit_now(0);
                     }),
                     nullptr);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit));
    // The action map keeps its own reference to the action, so the local one is released.
    g_object_unref(quit);
    const char* quit_keys[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", quit_keys);

    // This is asked synchronously, before activate builds the web view, so the bridge script
    // already carries the answer.
    tray_host = tray_host_present();
    // The appeared and vanished callbacks keep tray_host in step with the watcher name for the
    // rest of the run.
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, kTrayWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<Impl*>(self)->tray_host = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<Impl*>(self)->tray_host = false;
        },
        this, nullptr);
  }

  // The setup step: the tray.
  void set_up() {
    TrayActions actions{
        .open = [this] { show_main_window(); },
        .scan = [this] { start_tray_scan(); },
        .quit = [] { exit_now(0); },
    };
    if (auto installed = install_tray(config.icon, std::move(actions)); !installed) {
      fatal_stop("failed to set up the tray: " + installed.error().full());
    }
  }

  void start_tray_scan() {
    try {
      // The thread gets its own copy of the scan function, and the report reaches the page only
      // through the main loop.
      std::thread([this, scan = commands.scan_now] {
        auto scanned = scan();
        if (!scanned) {
          // A failed scan is only logged; nothing is posted to the page.
          std::fprintf(stderr, "tray scan: %s\n", scanned.error().c_str());
          return;
        }
        // The report is posted to the main loop, where WebKit calls are made; deliver_tray_scan
        // takes ownership of the allocation.
        g_idle_add(deliver_tray_scan, new TrayScanEnded{this, std::move(*scanned)});
      }).detach();
    } catch (const std::system_error& e) {
      fatal_stop(std::string("failed to spawn thread: ") + e.what());
    }
  }

  // The report of a tray scan, on its way to the page.
  struct TrayScanEnded {
    Impl* shell;
    std::string report_json;
  };

  // Hands a tray scan's report to the page, which asked for nothing and so
  // would otherwise show the scan only at its next refresh; a failed
  // source is named by the page's toast and row at once.
  static gboolean deliver_tray_scan(gpointer data) {
    // The unique_ptr frees the event on every return path.
    std::unique_ptr<TrayScanEnded> ended(static_cast<TrayScanEnded*>(data));
    WebKitWebView* view = ended->shell->view;
    const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
    // Nothing is sent while there is no view or the view is not on the page's own address, so the
    // script never runs elsewhere.
    if (page == nullptr || !is_own_page(page)) return G_SOURCE_REMOVE;
    const std::string script = tray_scan_script(ended->report_json);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return G_SOURCE_REMOVE;
  }

  // Window -----------------------------------------------------------------

  void create_window() {
    const WindowConfig& w = config.window;
    window = gtk_application_window_new(app);
    gtk_widget_set_name(window, std::string(w.label).c_str());
    gtk_window_set_title(GTK_WINDOW(window), std::string(w.title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkPixbuf* icon = window_icon();
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    // The local reference to the icon is released after it is handed to the window.
    g_object_unref(icon);
    // Closing the window goes to on_close_request, which decides between hiding and quitting.
    g_signal_connect(window, "delete-event", G_CALLBACK(on_close_request), this);

    view = create_web_view();
    gtk_widget_set_size_request(GTK_WIDGET(view), w.min_width, w.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, std::string(kPageUrl).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  GdkPixbuf* window_icon() const {
    // Wraps the icon's RGBA bytes without copying them: 8 bits per channel with alpha, kSize
    // pixels square and kSize * 4 bytes per row. The copy below gives a pixbuf that owns its
    // pixels.
    GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(
        config.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
        WindowIcon::kSize, WindowIcon::kSize * 4, nullptr, nullptr);
    GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);
    g_object_unref(borrowed);
    return owned;
  }

  void show_main_window() {
    if (window == nullptr) return;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  static gboolean on_close_request(GtkWidget* window, GdkEvent*, gpointer self) {
    // Without a tray host the process ends, since nothing could show a hidden window. Otherwise,
    // returning TRUE after hiding stops the default destroy.
    if (!static_cast<Impl*>(self)->tray_host) exit_now(0);
    gtk_widget_hide(window);
    return TRUE;
  }

  void start_window_drag() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The move starts with button 1 at the pointer's current root position, because the drag
    // request carries no coordinates.
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }

  void toggle_maximize() {
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  }

  // Web view ---------------------------------------------------------------

  WebKitWebView* create_web_view() {
    // An ephemeral context keeps no website data on disk between runs.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Registered with reply, so each message arrives with a WebKitScriptMessageReply that
    // handle_bridge_message answers now or later.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kBridgeHandler).c_str(), nullptr);
    // The detailed signal name limits the connection to this handler's messages.
    const std::string signal =
        "script-message-with-reply-received::" + std::string(kBridgeHandler);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), this);
    const char* own_page[] = {kOwnPagePattern, nullptr};
    // The script is injected at document start, into the top frame only and only on pages matching
    // the own-page pattern, so the key reaches no other frame or address.
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script(bridge_key, {.os = "linux", .tray_host = tray_host}).c_str(),
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_page, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", kDeveloperTools,
        "javascript-can-open-windows-automatically", FALSE, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings",
                                              settings, nullptr));
    // The view was created with these objects, and the local references are released here.
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    return view;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<Impl*>(self)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A request outside the page's own address is finished with a not-found error and no body.
    if (uri == nullptr || !is_own_page(uri)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const ServedFile* file = config.page.serve(webkit_uri_scheme_request_get_path(request));
    // The page files live as long as the process: the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(file->media_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only files that carry a policy get a Content-Security-Policy header.
    if (file->policy) {
      soup_message_headers_append(headers, "Content-Security-Policy", file->policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Bridge -----------------------------------------------------------------

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Impl*>(self)->handle_bridge_message(value, reply);
    // Returning TRUE marks the message handled; the reply itself is answered through PendingCall,
    // possibly later.
    return TRUE;
  }

  void handle_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Answers are made in the context the message arrived in: a context of
    // our own in this process would stall the web view's loads.
    auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
    const char* page = webkit_web_view_get_uri(view);
    // A message that is not a string, or one that arrives while the view is not on its own page,
    // is rejected without parsing.
    if (!jsc_value_is_string(value) || page == nullptr || !is_own_page(page)) {
      return call->answer(reply_error(kBridgeRefused));
    }
    gchar* text = jsc_value_to_string(value);
    auto message = parse_bridge_message(text, bridge_key);
    g_free(text);
    // A message that fails parsing, including the key check, is rejected with the parser's
    // message.
    if (!message) return call->answer(reply_error(message.error().message()));

    switch (message->kind) {
      case BridgeKind::kDrag:
        start_window_drag();
        return call->answer(reply_ok("null"));
      case BridgeKind::kToggleMaximize:
        toggle_maximize();
        return call->answer(reply_ok("null"));
      case BridgeKind::kInvoke:
        // The reply shares the call, so it lives until the dispatcher answers or drops it. When
        // dispatch returns false for an unknown name, the shell rejects the call itself.
        if (!commands.dispatch(message->cmd, message->args_json, reply_for(call))) {
          call->answer(reply_error(command_not_found(message->cmd)));
        }
        return;
    }
  }
};

DesktopShell::DesktopShell(AppConfig config, CommandBinding commands)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(commands))) {
  // Only the application is created here; the window waits for the activate signal inside run.
  impl_->app = gtk_application_new(std::string(kApplicationId).c_str(),
                                   G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(Impl::on_startup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
}

// Releases the application; afterwards unique_ptr frees Impl.
DesktopShell::~DesktopShell() { g_object_unref(impl_->app); }

// No command-line arguments are passed on to GApplication.
int DesktopShell::run() { return g_application_run(G_APPLICATION(impl_->app), 0, nullptr); }

}  // namespace quorvel::desktop
