// The desktop window under Xvfb: the real shell on a seeded store, driven
// from a thread of its own as a user and a tray host would.
//
//   desktop_window_test QUORVEL_DESKTOP ROOT SCREENSHOT
//   desktop_window_test --without-tray-host ROOT
//   desktop_window_test --store-is-a-folder ROOT
//
// Runs in a session of its own (xvfb-run, dbus-run-session; see
// run_window_test.sh) with every folder under ROOT: home, XDG folders,
// data folder and the six agents' roots. The first form seeds the store
// (two conversations, Codex switched on), plays the tray host on the
// session bus, starts the shell with the real commands, checks the page,
// the bridge, commands behind another program's write lock (a note saved
// in the page behind it tells why it was refused, stays in its field and is
// saved once the lock is gone; a setting switched behind it tells why and
// shows as stored), the policy, the window and the tray (its
// scan imports a Codex session written just before), saves a snapshot of
// the page to SCREENSHOT, switches Claude Code on with its folder a symbolic link,
// which the scan refuses, reads the failure from the toast and the
// source's row, checks that a tray scan clears both once the folder is
// there itself, prints "all checks passed" and chooses "Quit Quorvel", which
// ends the process with status 0. The second form starts the shell with no
// tray host, checks that the bridge reports none and that the settings say
// closing the window quits, prints "closing without a tray host" and closes
// the window, which ends the process with status 0. The third form makes
// the store a folder, so that start-up stops; it prints the failure dialog
// as "dialog: " and its title, heading and text, one a line, and closes it,
// after which the process ends with the fatal stop's status 101. A failed
// check prints "window test failed: " and the check, and ends the process
// with status 1.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_binding.h"
#include "desktop_shell.h"
#include "fake_tray_host.h"
#include "run.h"
#include "app_state.h"
#include "store/db.h"
#include "store/ids.h"

namespace quorvel::desktop::window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Seeded {
  std::string id;
  std::string title;
};

// What the driving thread works with.
struct Scene {
  FakeTrayHost& host;
  std::string desktop_bin;
  std::string screenshot;
  fs::path codex_home;
  fs::path db_path;
  fs::path claude_home;
  fs::path dotfiles;
  std::vector<Seeded> seeded;
  // Calls that reached the command dispatcher (see `counted_commands`).
  const std::atomic<int>& dispatched_calls;
};

// The real commands, every call that reaches the dispatcher counted.
BindCommands counted_commands(std::atomic<int>& calls) {
  return [&calls](AppState& state) {
    CommandBinding binding = bind_commands(state);
    binding.dispatch = [&calls, dispatch = std::move(binding.dispatch)](
                           const std::string& cmd, const std::string& args_json, Reply reply) {
      ++calls;
      return dispatch(cmd, args_json, std::move(reply));
    };
    return binding;
  };
}

[[noreturn]] void failed(const std::string& what) {
  std::fprintf(stderr, "window test failed: %s\n", what.c_str());
  exit_now(1);
}

void check(bool condition, const std::string& what) {
  if (!condition) failed(what);
}

void passed(const char* what) { std::printf("ok: %s\n", what); std::fflush(stdout); }

// Runs `fn` on the main loop and waits for its value.
template <typename F>
auto on_main(F fn) -> std::invoke_result_t<F> {
  using T = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  auto future = task->get_future();
  g_idle_add(
      +[](gpointer p) -> gboolean {
        auto* held = static_cast<std::shared_ptr<std::packaged_task<T()>>*>(p);
        (**held)();
        delete held;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<std::packaged_task<T()>>(task));
  if (future.wait_for(20s) != std::future_status::ready) failed("the main loop did not answer");
  return future.get();
}

// Waits until `ready` holds, asking every 100 ms.
void wait_until(const std::function<bool()>& ready, const std::string& what,
                std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) failed("timed out: " + what);
    std::this_thread::sleep_for(100ms);
  }
}

// The result of an async function body run in a page, as JSON text, or the
// error's message.
struct Js {
  bool ok = false;
  std::string text;
  json value() const { return json::parse(text, nullptr, false); }
};

Js run_js(WebKitWebView* view, const std::string& body) {
  auto done = std::make_shared<std::promise<Js>>();
  auto result = done->get_future();
  on_main([&] {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::shared_ptr<std::promise<Js>>> done(
              static_cast<std::shared_ptr<std::promise<Js>>*>(p));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &error);
          if (value == nullptr) {
            (*done)->set_value({false, error->message});
            g_error_free(error);
            return;
          }
          gchar* text = jsc_value_to_json(value, 0);
          (*done)->set_value({true, text != nullptr ? text : "null"});
          g_free(text);
          g_object_unref(value);
        },
        new std::shared_ptr<std::promise<Js>>(done));
    return 0;
  });
  if (result.wait_for(15s) != std::future_status::ready) failed("script did not finish: " + body);
  return result.get();
}

json js_value(WebKitWebView* view, const std::string& body) {
  Js r = run_js(view, body);
  check(r.ok, "script failed: " + r.text + "\n" + body);
  return r.value();
}

// The shell's window "main" and its web view, once they exist.
struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

Window find_main_window() {
  return on_main([] {
    Window found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      if (g_strcmp0(gtk_widget_get_name(w), "main") != 0) continue;
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
      if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = {w, WEBKIT_WEB_VIEW(child)};
    }
    g_list_free(windows);
    return found;
  });
}

bool visible(const Window& w) { return on_main([&] { return gtk_widget_get_visible(w.window) != 0; }); }

std::string page_uri(const Window& w) {
  return on_main([&] {
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri != nullptr ? uri : "");
  });
}

void save_snapshot(const Window& w, const std::string& path) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  struct Job {
    std::shared_ptr<std::promise<std::string>> done;
    std::string path;
  };
  on_main([&] {
    webkit_web_view_get_snapshot(
        w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Job> job(static_cast<Job*>(p));
          GError* error = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
          if (surface == nullptr) {
            job->done->set_value(error->message);
            g_error_free(error);
            return;
          }
          const auto status = cairo_surface_write_to_png(surface, job->path.c_str());
          cairo_surface_destroy(surface);
          job->done->set_value(status == CAIRO_STATUS_SUCCESS ? "" : "cannot write the PNG");
        },
        new Job{done, path});
    return 0;
  });
  check(result.wait_for(15s) == std::future_status::ready, "the snapshot did not finish");
  const std::string error = result.get();
  check(error.empty(), "snapshot: " + error);
}

// A page at another address in a second view that shares the bridge's
// content manager; none exists in the application itself.
WebKitWebView* open_other_page(const Window& w) {
  WebKitWebView* other = on_main([&] {
    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(w.view),
        "user-content-manager", webkit_web_view_get_user_content_manager(w.view), nullptr));
    g_object_ref_sink(view);
    webkit_web_view_load_html(view, "<!doctype html><p>elsewhere</p>", "https://other.invalid/");
    return view;
  });
  wait_until([&] { return on_main([&] { return webkit_web_view_is_loading(other) == 0; }); },
             "the other page loads");
  return other;
}

// The context menu of the web view, as its handler leaves a menu that holds
// navigation, editing and developer items.
bool context_menu_keeps_editing_items(const Window& w) {
  return on_main([&] {
    auto menu_of = [](std::initializer_list<WebKitContextMenuAction> actions) {
      WebKitContextMenu* menu = webkit_context_menu_new();
      for (auto action : actions) {
        webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                             ? webkit_context_menu_item_new_separator()
                                             : webkit_context_menu_item_new_from_stock_action(action));
      }
      return menu;
    };
    auto shown = [&](WebKitContextMenu* menu, std::vector<WebKitContextMenuAction>* left) {
      GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
      gboolean handled = FALSE;
      g_signal_emit_by_name(w.view, "context-menu", menu, event, nullptr, &handled);
      gdk_event_free(event);
      for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        left->push_back(webkit_context_menu_item_is_separator(item)
                            ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                            : webkit_context_menu_item_get_stock_action(item));
      }
      g_object_unref(menu);
      return handled == FALSE;
    };
    constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    std::vector<WebKitContextMenuAction> left;
    const bool editing_shown = shown(
        menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
                 WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
                 WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, kSeparator,
                 WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
                 WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, kSeparator,
                 WEBKIT_CONTEXT_MENU_ACTION_RELOAD}),
        &left);
    std::vector<WebKitContextMenuAction> expected = {
        WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL};
#ifndef NDEBUG
    expected.insert(expected.end(), {kSeparator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
#endif
    std::vector<WebKitContextMenuAction> none_left;
    const bool navigation_shown = shown(
        menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                 kSeparator, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK}),
        &none_left);
    return editing_shown && left == expected && !navigation_shown && none_left.empty();
  });
}

int tray_entry(FakeTrayHost& host, const std::string& label) {
  auto menu = host.menu();
  check(menu.has_value(), "tray menu: " + (menu ? "" : menu.error().full()));
  for (const auto& entry : *menu) {
    if (entry.label == label) return entry.id;
  }
  failed("no tray entry " + label);
}

void choose(FakeTrayHost& host, const std::string& label) {
  auto clicked = host.click(tray_entry(host, label));
  check(clicked.has_value(), "click " + label + ": " + (clicked ? "" : clicked.error().full()));
}

constexpr const char* kInvokeRefusal = R"JS(
  try { await window.__QUORVEL_SHELL__.invoke(cmd, {}); return 'resolved'; }
  catch (e) { return typeof e + ':' + e; })JS";

constexpr const char* kTypeSearch = R"JS(
  const input = document.querySelector('.topbar-search input');
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  set.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  window.__pageMarker = 'kept';
  return true;)JS";

constexpr const char* kCardTitles = R"JS(
  return [...document.querySelectorAll('.conv-card')].map((card) => card.textContent);)JS";

bool cards_show(WebKitWebView* view, const std::vector<std::string>& titles, size_t count) {
  const json cards = js_value(view, kCardTitles);
  if (!cards.is_array() || cards.size() != count) return false;
  for (const auto& title : titles) {
    bool shown = false;
    for (const auto& card : cards) shown = shown || card.get<std::string>().find(title) != std::string::npos;
    if (!shown) return false;
  }
  return true;
}

// The closing hint of the settings in the page's first language, Simplified
// Chinese: with a tray host closing keeps Quorvel in the system tray;
// without one it quits.
constexpr std::string_view kTrayKept = "系统托盘";
constexpr std::string_view kClosingQuits = "关闭主窗口会退出 Quorvel。";

// Opens the settings from the top bar, reads their closing hint and closes
// them again.
std::string settings_tray_hint(WebKitWebView* view) {
  const json hint = js_value(view, R"JS(
      document.querySelector('.topbar-right .icon-btn').click();
      for (let tries = 0; tries < 50 && document.querySelector('.tray-hint') === null; tries += 1) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      const text = document.querySelector('.tray-hint')?.textContent ?? null;
      document.querySelector('.modal-header .icon-btn')?.click();
      return text;)JS");
  check(hint.is_string(), "the settings show no closing hint");
  return hint.get<std::string>();
}

// A Codex session as the agent writes it, one user question long.
void write_codex_session(const fs::path& codex_home, const std::string& question) {
  const fs::path dir = codex_home / "sessions" / "2025" / "01" / "02";
  fs::create_directories(dir);
  std::ofstream out(dir / "rollout-tray.jsonl");
  out << R"({"timestamp":"2025-01-02T03:04:05Z","type":"session_meta","payload":{"id":"codex-tray","cwd":"/work/tray"}})"
      << "\n"
      << json{{"timestamp", "2025-01-02T03:04:06Z"},
              {"type", "response_item"},
              {"payload",
               {{"type", "message"},
                {"role", "user"},
                {"content", {{{"type", "input_text"}, {"text", question}}}}}}}
             .dump()
      << "\n";
  check(out.flush().good(), "write the Codex session");
}

// The titles of the stored Codex conversations, through the bridge.
json codex_titles(WebKitWebView* view) {
  return js_value(view, R"JS(
      const list = await window.__QUORVEL_SHELL__.invoke('list_conversations',
          { payload: { sourceId: 'codex', pinnedOnly: false, favoritedOnly: false, limit: 150 } });
      return list.map((c) => c.title).sort();)JS");
}

// Types `typed` (unless null) into the shown conversation's note as a user
// would, clicks the note's save button, waits until the toast reads
// `awaited` (at most 10 s), and gives the toast and the note's field.
constexpr const char* kSaveNote = R"JS(
  const input = document.getElementById('detail-note');
  if (typed !== null) {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    set.call(input, typed);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  document.querySelector('.note-row .btn').click();
  const toast = () => document.querySelector('.toast')?.textContent ?? null;
  for (let tries = 0; tries < 100 && toast() !== awaited; tries += 1) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return [toast(), input.value];)JS";

json save_note(WebKitWebView* view, const json& typed, std::string_view awaited) {
  return js_value(view, "const typed = " + typed.dump() + "; const awaited = " + json(awaited).dump() + ";" +
                            kSaveNote);
}

// The note stored for a conversation, read through the bridge.
json stored_note(WebKitWebView* view, const std::string& conversation_id) {
  return js_value(view, "const id = " + json(conversation_id).dump() + R"JS(;
      const detail = await window.__QUORVEL_SHELL__.invoke('get_conversation_detail', { conversationId: id });
      return detail?.summary.userNote ?? null;)JS");
}

// Opens the settings, clicks the box labelled `label` as a user would,
// waits until the toast reads `awaited` (at most 10 s), and gives the toast
// and whether the box is ticked then; the settings are closed again.
constexpr const char* kSwitchSetting = R"JS(
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const toast = () => document.querySelector('.toast')?.textContent ?? null;
  document.querySelector('.topbar-right .icon-btn').click();
  const box = () => [...document.querySelectorAll('.modal .checkbox-row')]
      .find((row) => row.textContent === label)?.querySelector('input') ?? null;
  for (let tries = 0; tries < 50 && box() === null; tries += 1) await pause(20);
  box().click();
  for (let tries = 0; tries < 100 && toast() !== awaited; tries += 1) await pause(100);
  const ticked = box().checked;
  document.querySelector('.modal-header .icon-btn')?.click();
  return [toast(), ticked];)JS";

json switch_setting(WebKitWebView* view, std::string_view label, std::string_view awaited) {
  return js_value(view, "const label = " + json(label).dump() + "; const awaited = " + json(awaited).dump() + ";" +
                            kSwitchSetting);
}

// The settings as stored, read through the bridge.
json stored_settings(WebKitWebView* view) {
  return js_value(view, "return (await window.__QUORVEL_SHELL__.invoke('get_bootstrap_state')).settings;");
}

// The toasts of a refused change (a note, a setting) and of a stored note
// in the page's first language, Simplified Chinese: "Could not save the
// change: database is locked" and "Save"; and the label of the box "Auto-redact
// secrets by default".
constexpr std::string_view kChangeRefused = "无法保存更改：database is locked";
constexpr std::string_view kNoteSaved = "保存";
constexpr std::string_view kRedactByDefault = "默认自动脱敏密钥";

// Another program holds the write lock: a command that writes gives up
// with "database is locked" once the window's wait has passed, and the main
// loop never stalls for much longer meanwhile; a command that reads answers
// at once while the lock is still held, and nothing was written. A note
// saved in the page meanwhile shows the refusal in the toast and stays in
// its field, and saving it again once the lock is gone stores it. A setting
// switched in the settings meanwhile shows the refusal in the toast, and
// the box shows the setting stored.
void check_behind_a_write_lock(const Window& w, const fs::path& db_path, const Seeded& shown) {
  using std::chrono::steady_clock;
  const auto detail_title = [&] {
    return js_value(w.view, "return document.querySelector('.detail-title')?.textContent ?? null;");
  };
  wait_until([&] { return detail_title() == shown.title; }, "the page shows the first conversation");
  const bool redacting = stored_settings(w.view).value("desensitizeDefault", false);
  auto holder = store::QuorvelDb::open_read_write(db_path);
  check(holder.has_value(), "open the store beside the window");
  check(holder->conn().exec("BEGIN IMMEDIATE").has_value(), "take the write lock");
  // How long the main loop took, at most, to run a task posted to it.
  std::atomic<bool> probing{true};
  steady_clock::duration stalled{};
  std::thread probe([&] {
    while (probing) {
      const auto posted = steady_clock::now();
      on_main([] { return 0; });
      stalled = std::max(stalled, steady_clock::now() - posted);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = steady_clock::now();
  const json refused = js_value(w.view, R"JS(
      try { await window.__QUORVEL_SHELL__.invoke('create_task_thread', { title: 'Behind a lock' }); }
      catch (e) { return typeof e + ':' + e; }
      return 'resolved';)JS");
  const auto took = steady_clock::now() - start;
  probing = false;
  probe.join();
  const auto ms = [](steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };
  check(refused == "string:database is locked", "a write behind the lock: " + refused.dump());
  check(took >= kWindowLockWait && took < kWindowLockWait + 2s, "the write gave up after " + ms(took));
  check(stalled < kWindowLockWait + 1500ms, "the main loop stalled for " + ms(stalled));

  const auto read_at = steady_clock::now();
  const json threads = js_value(w.view, "return await window.__QUORVEL_SHELL__.invoke('list_task_threads');");
  check(steady_clock::now() - read_at < 2s && threads == json::array(), "a read behind the lock: " + threads.dump());

  const std::string note = "Ask about the signing key before Friday";
  const json refused_note = save_note(w.view, note, kChangeRefused);
  check(refused_note == json({kChangeRefused, note}), "a note saved behind the lock: " + refused_note.dump());
  check(stored_note(w.view, shown.id) == "", "the refused note was stored");
  // The setting's toast reads as the note's: the note's goes first.
  wait_until([&] { return js_value(w.view, "return document.querySelector('.toast') === null;") == true; },
             "the note's toast clears");
  const json refused_setting = switch_setting(w.view, kRedactByDefault, kChangeRefused);
  check(refused_setting == json({kChangeRefused, redacting}), "a setting switched behind the lock: " + refused_setting.dump());
  check(holder->conn().exec("COMMIT").has_value(), "release the write lock");
  check(stored_settings(w.view).value("desensitizeDefault", !redacting) == redacting, "the refused setting was stored");
  std::printf("ok: behind another program's write lock a write gives up after %s, the main loop stalls "
              "%s at most, and a read answers\n",
              ms(took).c_str(), ms(stalled).c_str());
  std::fflush(stdout);
  passed("a note refused behind the lock is named in the toast and stays in its field");
  passed("a setting refused behind the lock is named in the toast and shows as stored");

  const json saved_note = save_note(w.view, nullptr, kNoteSaved);
  check(saved_note == json({kNoteSaved, note}), "the note saved again: " + saved_note.dump());
  check(stored_note(w.view, shown.id) == note, "the note saved again is not stored");
  passed("the kept note is saved once the lock is gone");
}

// The toast texts and the failure in the page's first language, Simplified
// Chinese: "Could not scan Claude Code", "Synced" and "Last scan failed:
// <folder> is a symbolic link; agents' folders are read only when reached
// without links (set CLAUDE_CONFIG_DIR to the real folder)".
constexpr std::string_view kClaudeCodeFailed = "无法扫描 Claude Code";
constexpr std::string_view kSynced = "已同步";
std::string linked_folder_told(const fs::path& folder) {
  return "上次扫描失败：" + folder.string() +
         " 是符号链接；只读取不经链接到达的 Agent 文件夹（请将 CLAUDE_CONFIG_DIR 设为真实文件夹）";
}

constexpr const char* kClaudeCodeRow = R"JS(
  const row = [...document.querySelectorAll('.source-row')].find(
      (candidate) => candidate.querySelector('.source-name')?.textContent === 'Claude Code');)JS";

// The toast, and Claude Code's status dot and tooltip.
json claude_code_shown(WebKitWebView* view) {
  return js_value(view, std::string(kClaudeCodeRow) + R"JS(
      return [document.querySelector('.toast')?.textContent ?? null,
              row?.querySelector('.status-dot')?.className ?? null,
              row?.querySelector('.source-row-main')?.getAttribute('title') ?? null];)JS");
}

void drive(Scene scene) {
  FakeTrayHost& host = scene.host;
  const std::vector<Seeded>& seeded = scene.seeded;
  const std::atomic<int>& dispatched_calls = scene.dispatched_calls;
  // The window and the page with the seeded conversations.
  Window w;
  wait_until([&] { return (w = find_main_window()).window != nullptr; }, "the window \"main\"");
  on_main([&] {
    gint width = 0, height = 0, min_width = 0, min_height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_widget_get_size_request(GTK_WIDGET(w.view), &min_width, &min_height);
    check(g_strcmp0(gtk_window_get_title(GTK_WINDOW(w.window)), "Quorvel") == 0, "title");
    check(width == 1220 && height == 800, "size " + std::to_string(width) + "x" + std::to_string(height));
    check(min_width == 940 && min_height == 620, "minimum size");
    return 0;
  });
  passed("window \"main\" is 1220 x 800, at least 940 x 620");
  wait_until([&] { return cards_show(w.view, {seeded[0].title, seeded[1].title}, 2); },
             "the page lists the seeded conversations", 30s);
  check(page_uri(w) == "quorvel://localhost/index.html", "page address " + page_uri(w));
  passed("the page loads and lists the seeded conversations");

  // Command round trips through the bridge, one answered from a worker.
  const json ids = js_value(w.view, R"JS(
      const list = await window.__QUORVEL_SHELL__.invoke('list_conversations',
          { payload: { pinnedOnly: false, favoritedOnly: false, limit: 150 } });
      return list.map((c) => c.id).sort();)JS");
  std::vector<std::string> expected_ids{seeded[0].id, seeded[1].id};
  std::sort(expected_ids.begin(), expected_ids.end());
  check(ids == json(expected_ids), "list_conversations through the bridge: " + ids.dump());
  // Codex is on and its folder does not exist yet: scanned, nothing found.
  const json scan = js_value(w.view, "return await window.__QUORVEL_SHELL__.invoke('scan_now');");
  check(scan == json({{"scannedSources", 1}, {"addedOrUpdated", 0}, {"skippedUnchanged", 0},
                      {"warnings", json::array()}}),
        "scan_now through the bridge: " + scan.dump());
  const json shell = js_value(w.view, R"JS(
      const shell = window.__QUORVEL_SHELL__;
      shell.platform = 'macos';
      shell.trayHost = false;
      return [shell.platform, shell.trayHost, Object.isFrozen(shell)];)JS");
  check(shell == json({"linux", true, true}), "the bridge object: " + shell.dump());
  passed("command round trips through the bridge");
  check_behind_a_write_lock(w, scene.db_path, seeded[0]);
  check(settings_tray_hint(w.view).find(kTrayKept) != std::string::npos, "the tray hint with a tray host");
  passed("the settings say closing keeps Quorvel in the system tray");

  // Refusals: no such command, and a message without the run's key.
  const int calls_before = dispatched_calls;
  for (const char* cmd : {"List_conversations", "list_conversations ", "delete_everything"}) {
    const json refused = js_value(w.view, std::string("const cmd = ") + json(cmd).dump() + ";" + kInvokeRefusal);
    check(refused == "string:command " + std::string(cmd) + " not found", "refusal: " + refused.dump());
  }
  const json keyless = js_value(w.view, R"JS(
      const reply = await window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify(
          { key: '0'.repeat(32), kind: 'invoke', cmd: 'list_conversations', args: '{}' }));
      return JSON.parse(reply);)JS");
  check(keyless == json({{"ok", false}, {"error", "bridge_refused"}}), "keyless: " + keyless.dump());
  check(dispatched_calls == calls_before + 3, "only the three unknown names reached the dispatcher");
  passed("unknown commands and messages without the key are refused");

  // The policy: the header, and an inline script that must not run.
  const json policy = js_value(w.view, R"JS(
      const response = await fetch('/assets/none');
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(script);
      let evaluated = 'ran';
      try { eval('1'); } catch (e) { evaluated = e.name; }
      await new Promise((resolve) => setTimeout(resolve, 300));
      return { header: response.headers.get('content-security-policy'),
               ran: window.__inlineRan === true, evaluated, violations };)JS");
  const std::string header = policy.value("header", "");
  check(header.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
                           "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "
                           "script-src 'self' 'sha256-"),
        "policy header: " + header);
  check(policy["ran"] == false && policy["evaluated"] == "EvalError", "inline script ran: " + policy.dump());
  check(!policy["violations"].empty(), "no policy violation reported: " + policy.dump());
  passed("the policy is sent and an inserted inline script is blocked");

  // Leaving the page, opening windows, and pages at other addresses.
  const json left = js_value(w.view, R"JS(
      window.__stay = 'here';
      const opened = window.open('https://example.com/');
      location.href = 'https://example.com/';
      await new Promise((resolve) => setTimeout(resolve, 500));
      return [opened === null, window.__stay];)JS");
  check(left == json({true, "here"}), "navigation away: " + left.dump());
  check(page_uri(w) == "quorvel://localhost/index.html", "navigated to " + page_uri(w));
  WebKitWebView* other = open_other_page(w);
  const json reach = js_value(other, R"JS(
      const bridge = typeof window.__QUORVEL_SHELL__;
      const reply = JSON.parse(await window.webkit.messageHandlers.quorvel.postMessage(JSON.stringify(
          { kind: 'invoke', cmd: 'list_conversations', args: '{}' })));
      return [location.origin, bridge, reply.error];)JS");
  check(reach == json({"https://other.invalid", "undefined", "bridge_refused"}), "other page: " + reach.dump());
  check(dispatched_calls == calls_before + 3, "the other page reached the dispatcher");
  on_main([&] {
    gtk_widget_destroy(GTK_WIDGET(other));
    g_object_unref(other);
    return 0;
  });
  passed("navigation elsewhere is refused and another address cannot reach the bridge");

  check(context_menu_keeps_editing_items(w), "the context menu keeps other items");
  passed("the context menu keeps only editing items");

  save_snapshot(w, scene.screenshot);
  passed("snapshot saved");

  // Closing hides; a second start and "Open Quorvel" show the same page.
  check(js_value(w.view, std::string("const text = 'Release';") + kTypeSearch) == true, "typing");
  wait_until([&] { return cards_show(w.view, {seeded[0].title}, 1); }, "the search filters the list");
  wait_until([&] { return host.item().has_value(); }, "the tray icon registers with the tray host");
  on_main([&] { gtk_window_close(GTK_WINDOW(w.window)); return 0; });
  wait_until([&] { return !visible(w); }, "closing hides the window");

  gint status = -1;
  gchar* argv[] = {scene.desktop_bin.data(), nullptr};
  GError* error = nullptr;
  check(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                     &status, &error) != 0,
        "second start");
  check(g_spawn_check_wait_status(status, nullptr) != 0, "the second start did not end with 0");
  wait_until([&] { return visible(w); }, "a second start shows the running window");
  on_main([&] { gtk_window_close(GTK_WINDOW(w.window)); return 0; });
  wait_until([&] { return !visible(w); }, "closing hides the window again");
  passed("closing hides the window; a second start shows it");

  auto menu = host.menu();
  check(menu.has_value(), "tray menu");
  std::vector<std::string> labels;
  for (const auto& entry : *menu) labels.push_back(entry.separator ? "-" : entry.label);
  check(labels == std::vector<std::string>{"Open Quorvel", "Scan local Agents now", "-", "Quit Quorvel"},
        "tray menu entries: " + json(labels).dump());
  const bool ctrl_q = on_main([] {
    gchar** keys = gtk_application_get_accels_for_action(
        GTK_APPLICATION(g_application_get_default()), "app.quit");
    const bool bound = keys != nullptr && g_strv_length(keys) == 1 && g_strcmp0(keys[0], "<Primary>q") == 0;
    g_strfreev(keys);
    return bound;
  });
  check(ctrl_q, "Ctrl+Q quits");
  choose(host, "Open Quorvel");
  wait_until([&] { return visible(w); }, "\"Open Quorvel\" shows the window");
  const json kept = js_value(w.view, R"JS(
      return [document.querySelector('.topbar-search input').value, window.__pageMarker];)JS");
  check(kept == json({"Release", "kept"}), "the page after \"Open Quorvel\": " + kept.dump());
  passed("the tray menu reads right and \"Open Quorvel\" shows the same page");

  // The tray's scan finds the session the agent wrote meanwhile.
  const std::string question = "Why does the tray scan skip archived sessions?";
  write_codex_session(scene.codex_home, question);
  choose(host, "Scan local Agents now");
  const json expected_titles = json::array({seeded[0].title, question});
  wait_until([&] { return codex_titles(w.view) == expected_titles; },
             "the tray scan imports the Codex session");
  passed("\"Scan local Agents now\" imports a new Codex session");

  // Claude Code's folder is a link into a dotfiles folder, which the scan
  // does not follow: switching it on names it in the toast and marks its
  // row; once the folder is there itself, a tray scan clears both.
  fs::create_directories(scene.dotfiles / "claude" / "projects");
  fs::create_symlink(scene.dotfiles / "claude", scene.claude_home);
  check(js_value(w.view, std::string(kClaudeCodeRow) + "row.querySelector('.switch input').click(); return true;") ==
            true,
        "switch Claude Code on");
  const json failed_row = {kClaudeCodeFailed, "status-dot failed", linked_folder_told(scene.claude_home)};
  wait_until([&] { return claude_code_shown(w.view) == failed_row; },
             "switching Claude Code on names its failed scan with its cause and fix");
  js_value(w.view, "document.querySelector('.modal-header .icon-btn')?.click(); return true;");
  passed("a source whose folder is a link shows its failed scan in the toast and on its row");

  fs::remove(scene.claude_home);
  fs::rename(scene.dotfiles / "claude", scene.claude_home);
  choose(host, "Scan local Agents now");
  wait_until([&] { return claude_code_shown(w.view) == json({kSynced, "status-dot on", nullptr}); },
             "the tray scan clears the failure");
  passed("a tray scan that succeeds says so and clears the row");

  std::printf("all checks passed\n");
  std::fflush(stdout);
  choose(host, "Quit Quorvel");
  std::this_thread::sleep_for(5s);
  failed("\"Quit Quorvel\" did not end the process");
}

void drive_without_tray_host() {
  Window w;
  wait_until([&] { return (w = find_main_window()).window != nullptr; }, "the window \"main\"");
  wait_until([&] { return js_value(w.view, "return document.querySelector('.topbar') !== null;") == true; },
             "the page loads", 30s);
  const json reported = js_value(w.view, "return window.__QUORVEL_SHELL__.trayHost;");
  check(reported == false, "the bridge reports no tray host: " + reported.dump());
  const std::string hint = settings_tray_hint(w.view);
  check(hint.starts_with(kClosingQuits) && hint.find(kTrayKept) == std::string::npos,
        "the tray hint without a tray host: " + hint);
  passed("the settings say closing the window quits");
  std::printf("closing without a tray host\n");
  std::fflush(stdout);
  on_main([&] { gtk_window_close(GTK_WINDOW(w.window)); return 0; });
  std::this_thread::sleep_for(5s);
  failed("closing the window without a tray host did not end the process");
}

// Once the failure dialog of a fatal stop is shown (its own loop runs this
// timer), prints its title, heading and text and closes it.
gboolean report_failure_dialog(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* l = windows; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
      dialog = GTK_WIDGET(l->data);
    }
  }
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  std::printf("dialog: %s\ndialog: %s\ndialog: %s\n", gtk_window_get_title(GTK_WINDOW(dialog)), text,
              secondary);
  std::fflush(stdout);
  g_free(text);
  g_free(secondary);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}

// Two conversations, and Codex switched on for the scans.
std::vector<Seeded> seed_store(const fs::path& db_path) {
  auto db = store::QuorvelDb::open_read_write(db_path);
  if (!db) failed("seed: " + db.error().full());
  if (auto on = db->set_source_enabled(store::SourceId::kCodex, true); !on) failed("seed: " + on.error().full());
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<Seeded> seeded;
  const std::pair<store::SourceId, const char*> conversations[] = {
      {store::SourceId::kCodex, "Release checklist for the desktop build"},
      {store::SourceId::kClaudeCode, "Tray menu wiring on Linux"},
  };
  int n = 0;
  for (auto [source, title] : conversations) {
    store::IngestConversation c;
    c.source_id = source;
    c.external_id = "seed-" + std::to_string(++n);
    c.title = title;
    c.first_message_at = now - 60'000 * n;
    c.last_message_at = now - 1000 * n;
    c.messages = {{"user", std::string("Please look at: ") + title, c.first_message_at},
                  {"assistant", "Done.", c.last_message_at}};
    const store::SourceFileStamp stamp{source, "/seed/" + c.external_id, 1, 1, "c", "m"};
    if (auto stored = db->import_file(stamp, {c}, {}); !stored) failed("seed: " + stored.error().full());
    seeded.push_back({store::stable_conversation_id(source, c.external_id), title});
  }
  return seeded;
}

}  // namespace
}  // namespace quorvel::desktop::window_test

int main(int argc, char** argv) {
  using namespace quorvel::desktop::window_test;
  namespace fs = std::filesystem;
  const bool with_tray_host = argc == 4;
  const std::string form = argc == 3 ? argv[1] : "";
  if (!with_tray_host && form != "--without-tray-host" && form != "--store-is-a-folder") {
    std::fprintf(stderr,
                 "usage: desktop_window_test QUORVEL_DESKTOP ROOT SCREENSHOT\n"
                 "       desktop_window_test --without-tray-host ROOT\n"
                 "       desktop_window_test --store-is-a-folder ROOT\n");
    return 2;
  }
  const fs::path root = argv[2];
  for (const char* dir : {"data", "home", "run"}) fs::create_directories(root / dir);
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("QUORVEL_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  const std::pair<const char*, const char*> folders[] = {
      {"XDG_CONFIG_HOME", "home/.config"},  {"XDG_DATA_HOME", "home/.local/share"},
      {"XDG_CACHE_HOME", "home/.cache"},    {"XDG_STATE_HOME", "home/.local/state"},
      {"CODEX_HOME", "agents/codex"},       {"CLAUDE_CONFIG_DIR", "agents/claude"},
      {"CURSOR_HOME", "agents/cursor"},     {"ANTIGRAVITY_HOME", "agents/antigravity"},
      {"WORKBUDDY_HOME", "agents/workbuddy"}, {"DSH_HOME", "agents/dsh"},
  };
  for (auto [name, dir] : folders) ::setenv(name, (root / dir).c_str(), 1);

  static FakeTrayHost host;
  static std::atomic<int> dispatched_calls{0};
  if (with_tray_host) {
    const fs::path db_path = root / "data" / "quorvel.db";
    Scene scene{host,
                argv[1],
                argv[3],
                root / "agents" / "codex",
                db_path,
                root / "agents" / "claude",
                root / "dotfiles",
                seed_store(db_path),
                dispatched_calls};
    host.start();
    std::thread(drive, std::move(scene)).detach();
  } else if (form == "--store-is-a-folder") {
    fs::create_directories(root / "data" / "quorvel.db");
    g_timeout_add(100, report_failure_dialog, nullptr);
  } else {
    std::thread(drive_without_tray_host).detach();
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(50));
    failed("the test took longer than 50 s");
  }).detach();
  quorvel::desktop::run_with(counted_commands(dispatched_calls));
}
