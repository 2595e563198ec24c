/*
 * Generates the script the page runs and checks what the page posts back. One random key per run
 * is embedded in the script and compared on every message. Replies are JSON text built here, which
 * the script parses. `parse_bridge_message` checks the key before anything else, so a message with
 * the wrong key fails the same way whatever its kind.
 */
#include "bridge.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/hash.h"

namespace quorvel::desktop {

using nlohmann::json;

std::string new_bridge_key() {
  uint8_t bytes[16];
  // 16 random bytes become 32 hex digits.
  randombytes_buf(bytes, sizeof bytes);
  return base::to_hex(bytes, sizeof bytes);
}

std::string bridge_script(std::string_view key, const PlatformReport& platform) {
  // Braces are doubled for fmt. The key and the system name go through `json::dump`, so they
  // appear in the script as quoted, escaped JavaScript string literals.
  return fmt::format(R"JS((() => {{
  'use strict';
  const handler = window.webkit?.messageHandlers?.{handler};
  if (handler === undefined) return;
  const key = {key};
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const post = (message) => handler.postMessage(stringify({{ key, ...message }}));
  const invoke = async (cmd, args = {{}}) => {{
    const reply = parse(await post({{ kind: 'invoke', cmd, args: stringify(args) }}));
    if (reply.ok) return reply.value;
    throw reply.error;
  }};
  Object.defineProperty(window, '__QUORVEL_SHELL__', {{
    value: Object.freeze({{ invoke, platform: {platform}, trayHost: {tray_host} }}),
  }});
  window.addEventListener('mousedown', (event) => {{
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute('data-drag-region')) return;
    post({{ kind: event.detail === 2 ? 'toggle_maximize' : 'drag' }}).catch(() => {{}});
  }}, true);
}})();
)JS",
                     fmt::arg("handler", kBridgeHandler), fmt::arg("key", json(key).dump()),
                     fmt::arg("platform", json(platform.os).dump()),
                     fmt::arg("tray_host", platform.tray_host ? "true" : "false"));
}

std::string tray_scan_script(std::string_view report_json) {
  // The report is wrapped as a JSON string. Dumping that gives a string literal that `JSON.parse`
  // reads in the page. The `replace` handler substitutes invalid UTF-8 instead of throwing.
  const json text = std::string(report_json);
  return fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: JSON.parse({}) }}));",
                     json(kTrayScanEvent).dump(),
                     text.dump(-1, ' ', false, json::error_handler_t::replace));
}

Result<BridgeMessage> parse_bridge_message(std::string_view text, std::string_view key) {
  // Parsing runs without exceptions. Malformed text gives a discarded value that is not an object,
  // so it is refused like a missing key.
  const json message = json::parse(text, nullptr, false);
  const json* given = message.is_object() && message.contains("key") ? &message["key"] : nullptr;
  if (given == nullptr || !given->is_string()) return fail(std::string(kBridgeRefused));
  const auto& given_key = given->get_ref<const std::string&>();
  // The length is checked first because `sodium_memcmp` compares `key.size()` bytes; it compares
  // in constant time over that length.
  if (given_key.size() != key.size() ||
      sodium_memcmp(given_key.data(), key.data(), key.size()) != 0) {
    return fail(std::string(kBridgeRefused));
  }

  // A missing `kind` comes back as null, matches none of the kinds, and fails as unknown.
  const auto kind = message.value("kind", json());
  if (kind == "drag") return BridgeMessage{BridgeKind::kDrag, {}, {}};
  if (kind == "toggle_maximize") return BridgeMessage{BridgeKind::kToggleMaximize, {}, {}};
  if (kind != "invoke") return fail("bridge: unknown message kind");

  const auto cmd = message.value("cmd", json());
  const auto args = message.value("args", json());
  if (!cmd.is_string()) return fail("bridge: the command name is not a string");
  // `args` must be a string holding a JSON object. The text "{}" passes, while "[]" or an object
  // sent unquoted fails.
  if (!args.is_string() || !json::parse(args.get<std::string>(), nullptr, false).is_object()) {
    return fail(fmt::format("invalid args for command `{}`: expected a JSON object",
                            cmd.get<std::string>()));
  }
  // The arguments are kept as the received text, not re-serialised.
  return BridgeMessage{BridgeKind::kInvoke, cmd.get<std::string>(), args.get<std::string>()};
}

bool is_own_page(std::string_view uri) {
  return uri.starts_with(kPageOrigin) && uri.substr(kPageOrigin.size()).starts_with('/');
}

std::string reply_ok(std::string_view result_json) {
  // `result_json` is inserted verbatim, so the caller must pass valid JSON text.
  return fmt::format(R"({{"ok":true,"value":{}}})", result_json);
}

std::string reply_error(std::string_view error) {
  // Unlike the value in `reply_ok`, the error is always encoded as a JSON string.
  json reply = {{"ok", false}, {"error", error}};
  return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Plain text, with the command name unquoted.
std::string command_not_found(std::string_view cmd) { return fmt::format("command {} not found", cmd); }

}  // namespace quorvel::desktop
