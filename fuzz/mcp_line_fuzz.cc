// The context server's input side: bounded_line cuts the same lines however
// the input is split into reads, and every line, whatever its bytes, gets
// at most one reply that is compact JSON-RPC: an object (or, for a batch, an
// array of objects) with "jsonrpc" "2.0" and either a result or an error
// whose code is one the server uses. Tool calls run against a store path
// that does not exist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "fragment_input.h"
#include "server.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using quorvel::fuzz::check;

constexpr std::string_view kFragments[] = {
    R"({"jsonrpc":"2.0",)",
    R"("id":1,)",
    R"("id":"a",)",
    R"("method":"ping"})",
    R"("method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{}}})",
    R"("method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{}}})",
    R"("method":"notifications/initialized"})",
    R"("method":"tools/list"})",
    R"("method":"tools/call","params":{"name":"find_context","arguments":{"topic":"parser","limit":3}}})",
    R"("method":"tools/call","params":{"name":"get_context_pack","arguments":{"ids":["conv_1"],"max_chars":9}}})",
    R"("source":"codex")",
    "\n",
    "[",
    "]",
    ",",
    "\r\n",
    "\xEF\xBB\xBF",
    R"("\u0000\ud800")",
    "1e999",
    "18446744073709551616",
};

// Hands out the text in pieces of `step` bytes.
class PieceReader final : public ChunkReader {
 public:
  PieceReader(std::string_view text, size_t step) : text_(text), step_(step) {}
  Result<std::string_view> peek() override { return text_.substr(pos_, step_); }
  void consume(size_t n) override { pos_ += n; }

 private:
  std::string_view text_;
  size_t step_, pos_ = 0;
};

struct Line {
  LineOutcome outcome;
  std::string text;
  bool operator==(const Line&) const = default;
};

std::vector<Line> read_lines(ChunkReader& in, size_t max) {
  std::vector<Line> out;
  std::string buf;
  for (;;) {
    auto outcome = bounded_line(in, buf, max);
    if (outcome == LineOutcome::kEndOfInput) return out;
    check(outcome != LineOutcome::kInputError);
    check(buf.size() <= max);
    out.push_back({outcome, outcome == LineOutcome::kLine ? buf : ""});
  }
}

void check_reply(const nlohmann::json& reply) {
  check(reply.is_object());
  check(reply.value("jsonrpc", "") == "2.0");
  check(reply.contains("id"));
  check(reply.contains("result") != reply.contains("error"));
  if (reply.contains("error")) {
    const auto& error = reply["error"];
    check(error.size() == 2 && error["message"].is_string());
    const int64_t code = error["code"];
    check(code == -32700 || code == -32600 || code == -32601 || code == -32602 || code == -32000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t step = 1 + data[0] % 97;
  const size_t max = data[1] % 2 ? mcp::kMaxLineBytes : 16 + data[1];
  const std::string text = fuzz::fragment_input(data + 2, size - 2, kFragments);

  PieceReader whole(text, text.size() + 1), pieces(text, step);
  const std::vector<Line> lines = read_lines(whole, max);
  check(read_lines(pieces, max) == lines);

  mcp::McpServer server(mcp::Options{"/nonexistent/quorvel-fuzz/quorvel.db", std::nullopt, std::nullopt});
  for (const Line& line : lines) {
    if (line.outcome == LineOutcome::kTooLong) continue;
    auto reply = server.handle_line(line.text);
    if (!reply) continue;
    const std::string wire = json::dump_compact(*reply);
    auto parsed = json::parse_strict(wire);
    check(parsed.has_value());
    check(wire.find('\n') == std::string::npos);
    if (reply->is_array()) {
      check(!reply->empty());
      for (const auto& element : *reply) check_reply(element);
    } else {
      check_reply(*reply);
    }
  }
  return 0;
}
