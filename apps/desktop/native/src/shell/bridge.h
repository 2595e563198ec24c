// The bridge between the page and the native side.
//
// `bridge_script` is the user script the shell injects at document start
// into its own page, and only there: it defines `window.__QUORVEL_SHELL__`
// = { invoke(cmd, args), platform, trayHost } (the `PlatformReport` as the
// page loads) and makes the top bar's own surface
// (the element marked `data-drag-region`) move the window. It posts every
// message to the script message handler `kBridgeHandler` as JSON text:
//
//   {"key": K, "kind": "invoke", "cmd": NAME, "args": "<argument object as JSON>"}
//   {"key": K, "kind": "drag"}             a left press on the drag region
//   {"key": K, "kind": "toggle_maximize"}  a double press there
//
// K is the key chosen at random for the run (`new_bridge_key`). Every
// message is answered with `reply_ok` or `reply_error` JSON text; the
// script resolves `invoke` with the value or rejects it with the bare error
// string. `parse_bridge_message` refuses a message with another key first,
// then one that is malformed or whose arguments are not a JSON object.
//
// The shell tells the page of one thing it did not ask for: the end of a
// scan started from the tray, whose report no call of the page returns.
// `tray_scan_script` is the script the shell runs in its page for that: it
// dispatches the event `kTrayScanEvent` on the window with the report (the
// JSON text of the `scan_now` result, carried as a string and parsed in the
// page) as its `detail`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::desktop {

inline constexpr std::string_view kBridgeHandler = "quorvel";
inline constexpr std::string_view kPageOrigin = "quorvel://localhost";
inline constexpr std::string_view kPageUrl = "quorvel://localhost/index.html";
inline constexpr std::string_view kBridgeRefused = "bridge_refused";
inline constexpr std::string_view kTrayScanEvent = "quorvel-tray-scan";

enum class BridgeKind { kInvoke, kDrag, kToggleMaximize };

struct BridgeMessage {
  BridgeKind kind = BridgeKind::kInvoke;
  std::string cmd;
  std::string args_json;
};

// 32 lower-case hexadecimal digits from the system's random source.
std::string new_bridge_key();

// What the page is told about the desktop it runs on: the system's name
// ("linux", "macos") and whether a tray host shows the tray icon, without
// which closing the window quits the application.
struct PlatformReport {
  std::string_view os;
  bool tray_host = false;
};

std::string bridge_script(std::string_view key, const PlatformReport& platform);

std::string tray_scan_script(std::string_view report_json);

// Fails with `kBridgeRefused` for a message with another key.
Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key);

// Whether `uri` is an address of the embedded page.
bool is_own_page(std::string_view uri);

std::string reply_ok(std::string_view result_json);
std::string reply_error(std::string_view error);

// The shell's own refusals.
std::string command_not_found(std::string_view cmd);

}  // namespace quorvel::desktop
