// The bridge messages between the page and the native side.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "bridge.h"

namespace quorvel::desktop {
namespace {

using nlohmann::json;

// Every well-formed message below carries this key. It has the length and alphabet that
// KeysAreFreshHexadecimal expects of new_bridge_key, so each refusal case differs from it only in
// the way that case tests.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// Produces compact JSON text, the form a page posts. nlohmann::json sorts object keys, so the
// order of fields written here does not matter.
std::string message(json fields) { return fields.dump(); }

TEST(BridgeTest, KeysAreFreshHexadecimal) {
  // Two keys made one after the other must differ, so a key cannot be a constant. Each must also
  // be exactly 32 characters from the lowercase hexadecimal alphabet.
  const std::string a = new_bridge_key(), b = new_bridge_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(BridgeTest, InvokeCarriesNameAndArgumentsUnchanged) {
  // args travels as a string that holds JSON, not as a nested object. It must come back byte for
  // byte, including the spaces around the search text, so the parser passes it through without
  // reformatting it.
  const std::string args = R"({"payload":{"limit":150,"search":" x "}})";
  auto parsed = parse_bridge_message(
      message({{"key", kKey}, {"kind", "invoke"}, {"cmd", "list_conversations"}, {"args", args}}),
      kKey);
  ASSERT_TRUE(parsed) << parsed.error().full();
  EXPECT_EQ(parsed->kind, BridgeKind::kInvoke);
  EXPECT_EQ(parsed->cmd, "list_conversations");
  EXPECT_EQ(parsed->args_json, args);

  // drag and toggle_maximize messages carry only the key and the kind. No cmd or args is needed
  // for them.
  auto drag = parse_bridge_message(message({{"key", kKey}, {"kind", "drag"}}), kKey);
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->kind, BridgeKind::kDrag);
  auto max = parse_bridge_message(message({{"key", kKey}, {"kind", "toggle_maximize"}}), kKey);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->kind, BridgeKind::kToggleMaximize);
}

TEST(BridgeTest, MessagesWithoutTheKeyAreRefusedFirst) {
  const std::string refused(kBridgeRefused);
  // The first six cases all expect the single refusal text. They cover a missing key, a key one
  // character short, a key of the right length with its first character changed, a number as key,
  // text that is not JSON, and a JSON array. Because even "not json" gets the refusal, the key
  // check comes before any other check. The last five cases have a good key and expect the error
  // for their own field. A JSON array text, a real object instead of a string, and a missing args
  // all give the same "expected a JSON object" message.
  struct Case {
    std::string text, error;
  } cases[] = {
      {message({{"kind", "invoke"}, {"cmd", "x"}, {"args", "{}"}}), refused},
      {message({{"key", kKey.substr(1)}, {"kind", "invoke"}, {"cmd", "x"}, {"args", "{}"}}),
       refused},
      {message({{"key", "f" + kKey.substr(1)}, {"kind", "drag"}}), refused},
      {message({{"key", 1}, {"kind", "drag"}}), refused},
      {"not json", refused},
      {message(json::array({kKey, "invoke"})), refused},
      {message({{"key", kKey}, {"kind", "eval"}}), "bridge: unknown message kind"},
      {message({{"key", kKey}, {"kind", "invoke"}, {"cmd", 7}, {"args", "{}"}}),
       "bridge: the command name is not a string"},
      {message({{"key", kKey}, {"kind", "invoke"}, {"cmd", "x"}, {"args", "[1]"}}),
       "invalid args for command `x`: expected a JSON object"},
      {message({{"key", kKey}, {"kind", "invoke"}, {"cmd", "x"}, {"args", json::object()}}),
       "invalid args for command `x`: expected a JSON object"},
      {message({{"key", kKey}, {"kind", "invoke"}, {"cmd", "x"}}),
       "invalid args for command `x`: expected a JSON object"},
  };
  // message() is only the outermost error text, and it must equal the expected text exactly.
  for (const auto& c : cases) {
    auto parsed = parse_bridge_message(c.text, kKey);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error) << c.text;
  }
}

TEST(BridgeTest, OnlyTheEmbeddedPageIsOwn) {
  // Accepted: the quorvel scheme, host localhost, then a slash and any path or query.
  for (auto uri : {"quorvel://localhost/", "quorvel://localhost/index.html",
                   "quorvel://localhost/assets/x.js?y"}) {
    EXPECT_TRUE(is_own_page(uri)) << uri;
  }
  // Refused: no slash after the host, a longer host, a port, another host, another scheme,
  // about:blank, an uppercase scheme and a user part. Matching is case-sensitive and exact up to
  // the first slash of the path.
  for (auto uri : {"quorvel://localhost", "quorvel://localhost.evil/", "quorvel://localhost:8/",
                   "quorvel://other/", "http://localhost/", "about:blank", "QUORVEL://localhost/",
                   "quorvel://user@localhost/"}) {
    EXPECT_FALSE(is_own_page(uri)) << uri;
  }
}

TEST(BridgeTest, RepliesCarryTheValueOrTheBareErrorText) {
  // reply_ok embeds its argument as a raw JSON value, so an array or null stays that type under
  // "value" rather than becoming a string.
  EXPECT_EQ(json::parse(reply_ok(R"([{"id":"conv_1"}])")),
            json::parse(R"({"ok":true,"value":[{"id":"conv_1"}]})"));
  EXPECT_EQ(json::parse(reply_ok("null")), json::parse(R"({"ok":true,"value":null})"));
  // reply_error stores its text as a JSON string, so quotes and the newline are escaped and come
  // back unchanged after parsing.
  const json error = json::parse(reply_error("unknown_source:\"x\"\n"));
  EXPECT_EQ(error, (json{{"ok", false}, {"error", "unknown_source:\"x\"\n"}}));
  // The invalid byte 0xFF is replaced by U+FFFD, so the reply is still valid UTF-8 JSON.
  EXPECT_EQ(json::parse(reply_error("bad \xff byte"))["error"], "bad \xef\xbf\xbd byte");
  // The name is kept as given, including its capital letter.
  EXPECT_EQ(command_not_found("List_conversations"), "command List_conversations not found");
}

// The report reaches the page as a string literal that JSON.parse reads
// back, whatever its warnings hold (a file name may hold any character).
TEST(BridgeTest, TrayScanScriptCarriesTheReportUnchanged) {
  // The second warning holds a quote, a backslash, an apostrophe, a parenthesis, a semicolon, a
  // newline, U+2028 and a closing script tag. Copied verbatim, each of these would end or break a
  // JavaScript string literal or the HTML script element.
  const std::string report = json{{"scannedSources", 2},
                                  {"warnings", {"claude_code:scan_failed",
                                                "codex:walk_error:/a\"b\\c');\n\u2028</script>"}}}
                                 .dump();
  const std::string script = tray_scan_script(report);
  // The script must be exactly this prefix, then one JSON string literal, then the suffix below.
  const std::string head = "window.dispatchEvent(new CustomEvent(\"quorvel-tray-scan\", { detail: JSON.parse(";
  const std::string tail = ") }));";
  ASSERT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
  // The text between head and tail must parse as a single JSON string whose value is the whole
  // report.
  const json literal = json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
  ASSERT_TRUE(literal.is_string());
  EXPECT_EQ(literal.get<std::string>(), report);
}

}  // namespace
}  // namespace quorvel::desktop
