/*
 * Exercises the MCP server in-process, with no child process: option parsing with a stubbed
 * default-path resolver, base::bounded_line over chunked input, McpServer::handle_line dispatch,
 * and the serve loop. The McpDispatch fixture points each server at none.db in a fresh temporary
 * folder, a file that is never created, so tool calls answer as when no store exists. Each of its
 * tests shares one server across all its requests. Because the server remembers every id it
 * accepts, and also ids whose requests failed, each test chooses ids that do not repeat unless the
 * repeat itself is under test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "server.h"
#include "source_test_util.h"
#include "test_util.h"

namespace quorvel::mcp {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::TextChunkReader;

// Resolver stub that always succeeds with one fixed path, so the default db_path can be compared
// exactly.
Result<fs::path> fixed_default() { return fs::path("/default/quorvel.db"); }
// Resolver stub that always fails, to show the failure matters only when no --db is given.
Result<fs::path> no_default() { return fail("no home"); }

// Reads the whole file in binary mode; nullopt when it cannot be opened, which lets the
// golden-file test assert the file exists before comparing.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}


// An option value is taken as it stands even when it looks like an option, so {"--db", "--client"}
// is accepted. An unknown name is reported before a missing value. A number above the 64-bit range
// is "invalid" rather than out of range. A leading '+' is allowed, but a lone '+' is not. The
// accepted range is 2048 to 32000 inclusive.
TEST(McpOptions, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--db", "--client"}, ""},
      {{"--client", "codex", "--client", "cursor"}, ""},
      {{"--client", "Codex"}, "invalid --client: Codex"},
      {{"--client", "workbuddy"}, "unsupported mcp client: workbuddy"},
      {{"--default-max-chars", "+4096"}, ""},
      {{"--default-max-chars", "2048"}, ""},
      {{"--default-max-chars", "32000"}, ""},
      {{"--default-max-chars", "-1"}, "invalid --default-max-chars: -1"},
      {{"--default-max-chars", "4k"}, "invalid --default-max-chars: 4k"},
      {{"--default-max-chars", ""}, "invalid --default-max-chars: "},
      {{"--default-max-chars", "+"}, "invalid --default-max-chars: +"},
      {{"--default-max-chars", "18446744073709551616"},
       "invalid --default-max-chars: 18446744073709551616"},
      {{"--default-max-chars", "2047"}, "--default-max-chars must be within 2048..=32000"},
      {{"--default-max-chars", "32001"}, "--default-max-chars must be within 2048..=32000"},
      {{"--help"}, "unknown argument: --help"},
      {{"--db=x"}, "unknown argument: --db=x"},
      {{"--db"}, "missing --db value"},
      {{"--client"}, "missing --client value"},
      {{"--default-max-chars"}, "missing --default-max-chars value"},
      {{"--bogus", "--client"}, "unknown argument: --bogus"},
  };
  // In the failing branch ASSERT_FALSE stops the test before r.error() is read from a result that
  // holds a value.
  for (const auto& c : cases) {
    auto r = parse_options(c.args, &fixed_default);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto defaults = parse_options({}, &fixed_default).value();
  EXPECT_EQ(defaults.db_path, fs::path("/default/quorvel.db"));
  // Confirms the verbatim rule from the table: the db path becomes the literal text "--client".
  EXPECT_EQ(parse_options({"--db", "--client"}, &fixed_default)->db_path, fs::path("--client"));
  // A repeated --client keeps the last one: codex, then cursor, gives kCursor.
  EXPECT_EQ(parse_options({"--client", "codex", "--client", "cursor"}, &fixed_default)->client,
            store::SourceId::kCursor);
  EXPECT_EQ(parse_options({"--default-max-chars", "+4096"}, &fixed_default)->default_max_chars,
            4096u);
  // With no --db the resolver's failure becomes this message; with --db (next line) the resolver's
  // failure never surfaces.
  EXPECT_EQ(parse_options({}, &no_default).error().message(), "cannot resolve db path");
  EXPECT_TRUE(parse_options({"--db", "/x"}, &no_default).has_value());
}

// With a limit of 65536, a line of exactly 65536 bytes is a line, but 65537 is kTooLong and its
// remainder is skipped through its newline, so the next call returns "next\r". The carriage return
// is kept. A final line with no newline is still a line, and only the call after it reports
// kEndOfInput. Chunk sizes of 1, 7, 4096 and 65536 move the chunk boundaries around the limit.
TEST(BoundedLine, LimitsAndEndings) {
  std::string exact(65536, 'a'), over(65537, 'b');
  for (size_t step : {1u, 7u, 4096u, 65536u}) {
    TextChunkReader in(exact + "\n" + over + "\nnext\r\nlast", step);
    std::string buf;
    EXPECT_EQ(base::bounded_line(in, buf, 65536), base::LineOutcome::kLine);
    EXPECT_EQ(buf.size(), 65536u);
    EXPECT_EQ(base::bounded_line(in, buf, 65536), base::LineOutcome::kTooLong);
    EXPECT_EQ(base::bounded_line(in, buf, 65536), base::LineOutcome::kLine);
    EXPECT_EQ(buf, "next\r");
    EXPECT_EQ(base::bounded_line(in, buf, 65536), base::LineOutcome::kLine);
    EXPECT_EQ(buf, "last");
    EXPECT_EQ(base::bounded_line(in, buf, 65536), base::LineOutcome::kEndOfInput);
    // Skipping the oversized line must not grow the buffer without bound: its capacity stays
    // within twice the limit.
    EXPECT_LE(buf.capacity(), 2 * 65536u);
  }
  // An oversized line that ends the input with no newline still reports kTooLong rather than
  // kEndOfInput.
  TextChunkReader only_long(over, 1000);
  std::string buf;
  EXPECT_EQ(base::bounded_line(only_long, buf, 65536), base::LineOutcome::kTooLong);
}

class McpDispatch : public ::testing::Test {
 protected:
  // Options is built with only a db path; its other two fields are value-initialised.
  McpDispatch() : tmp_(testing::make_temp_dir()), server_(Options{tmp_.path() / "none.db", {}, {}}) {}

  // Sends one line; returns the compact reply, or "" when there is none.
  std::string send(const std::string& line) {
    // handle_line gives no reply for notifications, and send maps that to "", which tests compare
    // directly.
    auto reply = server_.handle_line(line);
    return reply ? base::json::dump_compact(*reply) : "";
  }
  // Each call uses a fresh string id "init-N" so repeated initializes never hit duplicate_id. The
  // initialized notification follows, because tools stay refused until it arrives.
  void initialize(const std::string& version = "2025-06-18") {
    send(R"({"jsonrpc":"2.0","id":"init-)" + std::to_string(next_++) +
         R"(","method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  base::TempDir tmp_;
  McpServer server_;
  int next_ = 0;
};

// The cases run in order on one server, so the second request with id 7 gets duplicate_id.
// Unparseable text, a byte order mark, blank text and an embedded NUL all answer -32700 with id
// null. An id must be an integer within the unsigned 64-bit range or a string: 1.0, 1e2, true,
// null and arrays are refused. The id is echoed only when it could be read, as with 5 and 17. A
// trailing "\r" is tolerated.
TEST_F(McpDispatch, EnvelopeErrors) {
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"", R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {"{", R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {"{} {}", R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {R"("x")", R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {"null", R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","method":"x"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":7})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping","params":[]})",
       R"({"error":{"code":-32602,"message":"invalid_params"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"7","method":"ping"})", R"({"id":"7","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"duplicate_id"},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})",
       R"({"error":{"code":-32000,"message":"not_initialized"},"id":8,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"method_not_found"},"id":9,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method_not_found"},"id":10,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"find_context"}})", ""},
      {R"({"jsonrpc":"2.0","id":11,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{}}})",
       R"({"error":{"code":-32602,"message":"invalid_params"},"id":11,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"initialize","params":{"protocolVersion":20250618,"capabilities":{},"clientInfo":{}}})",
       R"({"error":{"code":-32602,"message":"invalid_params"},"id":12,"jsonrpc":"2.0"})"},
      {"\xEF\xBB\xBF" R"({"jsonrpc":"2.0","id":13,"method":"ping"})",
       R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {" \t ", R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"jsonrpc":"2.0","id":20,"method":"ping"})") + '\0' + "garbage",
       R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(R"({"jsonrpc":"2.0","id":21,"method":"ping"} )") + '\0',
       R"({"error":{"code":-32700,"message":"parse_error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"ping"})" "\r", R"({"id":14,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-15,"method":"ping"})", R"({"id":-15,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[16],"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":17,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":17,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":5})",
       R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a\u0001\"\\é","method":"ping"})",
       R"({"id":"a\u0001\"\\é","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":"x"}}})",
       R"({"error":{"code":-32000,"message":"not_initialized"},"id":18,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.line), c.reply) << c.line;
  // Neither initialize case succeeded: id 11 lacks clientInfo and id 12 gives protocolVersion as a
  // number. An unknown version string alone is not refused, as a later test shows.
  EXPECT_FALSE(server_.initialized());
  // A failed request still used up its id.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})"),
            R"({"error":{"code":-32600,"message":"duplicate_id"},"id":6,"jsonrpc":"2.0"})");
}

// String ids may be up to 256 characters; the 257-character one is refused and never recorded. The
// first id plus 9999 pings fills a window of 10000 recent ids. The 1000000 offset keeps these ids
// apart from the small ones.
TEST_F(McpDispatch, StringIdLengthAndWindow) {
  std::string id256(256, 'i'), id257(257, 'i');
  const std::string first = R"({"jsonrpc":"2.0","id":")" + id256 + R"(","method":"ping"})";
  EXPECT_NE(send(first).find("result"), std::string::npos);
  EXPECT_NE(send(R"({"jsonrpc":"2.0","id":")" + id257 + R"(","method":"ping"})").find("invalid_request"),
            std::string::npos);
  auto ping = [&](int id) {
    return send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})");
  };
  for (int i = 0; i < 9999; ++i) ping(1000000 + i);
  // 10000 ids held: the first is still among them (a refused repeat is not recorded).
  EXPECT_NE(send(first).find("duplicate_id"), std::string::npos);
  EXPECT_NE(ping(1000000 + 9999).find("result"), std::string::npos);
  // One more id pushed the oldest out: it is accepted again, and now the
  // oldest left is the second one.
  EXPECT_NE(send(first).find("result"), std::string::npos);
  // Trace: [first, p0..p9998] becomes [p0..p9999] after p9999, then [p1..p9999, first] after first
  // returns. So p0 is accepted again, which evicts p1.
  EXPECT_NE(ping(1000000).find("result"), std::string::npos);
  // After p0's return the window is [p2..p9999, first, p0], so p2 is still held and refused.
  EXPECT_NE(ping(1000002).find("duplicate_id"), std::string::npos);
}

// ping is answered in every state, but tools/list needs both a successful initialize and the
// initialized notification that follows it.
TEST_F(McpDispatch, StateMachine) {
  auto list = [&](int id) {
    return send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})");
  };
  const std::string not_initialized = R"("message":"not_initialized")";
  // Started: the initialized notification before any initialize is ignored.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_FALSE(server_.initialized());
  EXPECT_NE(list(1).find(not_initialized), std::string::npos);
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  // Negotiated, not yet initialized.
  send(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{}}})");
  EXPECT_EQ(server_.protocol_version(), "2025-06-18");
  EXPECT_NE(list(4).find(not_initialized), std::string::npos);
  // Initialized.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(server_.initialized());
  EXPECT_NE(list(5).find(R"("tools":[)"), std::string::npos);
  // A second initialize renegotiates and stays initialized; a refused one
  // changes nothing.
  send(R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{}}})");
  // Refused because capabilities is an array, so the version negotiated by id 6 stays in force.
  send(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":[],"clientInfo":{}}})");
  EXPECT_EQ(server_.protocol_version(), "2025-03-26");
  EXPECT_TRUE(server_.initialized());
  EXPECT_NE(list(8).find(R"("tools":[)"), std::string::npos);
}

// Only the 2024-11-05 and 2025-03-26 versions accept batches. 1999-01-01 is negotiated up to
// 2025-11-25, so it does not. Each case gets a fresh server, so id 0 can be reused; no initialized
// notification is needed because ping works before it. Inside a batch each element is judged
// alone: [1] becomes invalid_request, and the notification adds nothing. An empty array is refused
// whole, even where batches are allowed.
TEST_F(McpDispatch, BatchesFollowTheNegotiatedVersion) {
  const std::string refused =
      R"({"error":{"code":-32600,"message":"invalid_request"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string version;
    bool batches;
  } cases[] = {{"2024-11-05", true}, {"2025-03-26", true}, {"2025-06-18", false},
               {"2025-11-25", false}, {"1999-01-01", false}};
  int id = 0;
  for (const auto& c : cases) {
    McpServer server(Options{tmp_.path() / "none.db", {}, {}});
    server.handle_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                       c.version + R"(","capabilities":{},"clientInfo":{}}})");
    const std::string n = std::to_string(++id);
    auto reply = server.handle_line(R"([{"jsonrpc":"2.0","id":)" + n + R"(,"method":"ping"},[1],{"jsonrpc":"2.0","method":"x"}])");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(base::json::dump_compact(*reply),
              c.batches ? R"([{"id":)" + n + R"(,"jsonrpc":"2.0","result":{}},)" + refused + "]" : refused)
        << c.version;
    EXPECT_EQ(base::json::dump_compact(*server.handle_line("[]")), refused);
  }
}

// Compared as parsed JSON, so key order and whitespace in the golden file do not matter.
TEST_F(McpDispatch, CatalogueMatchesTheGoldenFile) {
  initialize();
  auto golden = read_file(fs::path(QUORVEL_TEST_DATA) / "mcp" / "tools_list.json");
  ASSERT_TRUE(golden.has_value());
  auto reply = nlohmann::json::parse(send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(reply["result"], nlohmann::json::parse(*golden));
}

TEST_F(McpDispatch, InitializeNegotiatesAndBatchesFollowTheVersion) {
  // An unknown requested version is answered with the server's newest, 2025-11-25. The
  // instructions are kUsageText and kSafetyText joined by one space.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{},"clientInfo":{}}})"),
            std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")") +
                kUsageText + " " + kSafetyText +
                R"(","protocolVersion":"2025-11-25","serverInfo":{"name":"quorvel_handoff","version":"0.2.0"}}})");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
            R"({"error":{"code":-32000,"message":"not_initialized"},"id":2,"jsonrpc":"2.0"})");
  // Batches stay refused under the newer versions.
  EXPECT_NE(send(R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])").find("invalid_request"), std::string::npos);
  // Renegotiating to 2024-11-05 enables batches on this same server.
  send(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{}}})");
  // A batch reply holds only the replies to requests. A batch made only of notifications yields no
  // reply at all, so send returns "".
  EXPECT_EQ(send(R"([{"jsonrpc":"2.0","id":5,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/x"}])"),
            R"([{"id":5,"jsonrpc":"2.0","result":{}}])");
  EXPECT_EQ(send(R"([{"jsonrpc":"2.0","method":"notifications/x"}])"), "");
  // An initialized notification early in a batch lets later calls run.
  std::string reply = send(
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":6,"method":"tools/list"},7])");
  // Elements run in order, so the notification makes the following tools/list succeed, while the
  // bare 7 becomes invalid_request: two replies in all.
  auto parsed = nlohmann::json::parse(reply);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["result"]["tools"].size(), 2u);
  EXPECT_EQ(parsed[1]["error"]["message"], "invalid_request");
}

// The catalogue holds two tools and the source enum has twelve entries. Pinned lengths (102, 452
// and 122) make any edit to these texts fail here. The get_context_pack description is the lead
// followed at once by kUsageText.
TEST_F(McpDispatch, ToolCatalogueAndCallsWithoutDatabase) {
  initialize();
  auto list = nlohmann::json::parse(send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  const auto& tools = list["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "find_context");
  EXPECT_EQ(tools[0]["inputSchema"]["properties"]["source"]["enum"].size(), 12u);
  std::string desc = tools[1]["description"];
  const std::string lead =
      "Retrieve a budget-bounded, redacted Context Pack for a persistent Quorvel conversation ID (conv_...). ";
  EXPECT_EQ(lead.size(), 102u);
  EXPECT_TRUE(desc.starts_with(lead));
  EXPECT_EQ(desc.find(kUsageText), lead.size());
  EXPECT_EQ(std::string(kUsageText).size(), 452u);
  EXPECT_EQ(std::string(kSafetyText).size(), 122u);
  EXPECT_TRUE(base::json::dump_compact(tools[0]).starts_with(R"({"annotations":{"destructiveHint":false,)"));

  // Malformed tools/call params, including an unknown or null tool name, are protocol errors
  // (-32602), not tool results. Ids start at 101 so they never clash with 3 and 4 below.
  int id = 100;
  for (std::string params : {R"({"name":"find_context"})", R"({"name":"find_context","arguments":[]})",
                             R"({"name":"find_everything","arguments":{"topic":"x"}})",
                             R"({"name":null,"arguments":{"topic":"x"}})"}) {
    const std::string n = std::to_string(++id);
    EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":)" + n + R"(,"method":"tools/call","params":)" + params + "}"),
              R"({"error":{"code":-32602,"message":"invalid_params"},"id":)" + n + R"(,"jsonrpc":"2.0"})")
        << params;
  }
  // Without a store, valid calls still get ordinary results. get_context_pack reports a tool error
  // with isError true. find_context answers not_found with reason database_not_initialized, and
  // the padded topic " parser " is accepted.
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_context_pack","arguments":{"ids":["conv_1"]}}})"),
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"code\":\"context_not_found\",\"message\":\"context_not_found\",\"retryable\":false}","type":"text"}],"isError":true}})");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":" parser "}}})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"{\"candidates\":[],\"reason\":\"database_not_initialized\",\"recent_sessions\":[],\"status\":\"not_found\",\"warnings\":[\"current_client_unknown\"]}","type":"text"}]}})");
}

// The topic bound is not in bytes: 256 three-byte characters (768 bytes) pass, one more character
// fails. limit must be an integer from 1 to 10, and 4.0 is refused. source must match an enum
// value exactly. Unknown keys are refused. ids must hold exactly one non-blank entry of at most 96
// characters. handoff_id must be non-blank and at most 64 characters.
TEST_F(McpDispatch, ToolArgumentChecks) {
  initialize();
  std::string t256, t257;
  for (int i = 0; i < 256; ++i) t256 += "中";
  t257 = t256 + "x";
  struct Case {
    std::string tool, args;
    bool valid;
  } cases[] = {
      {"find_context", R"({"topic":")" + t256 + R"("})", true},
      {"find_context", R"({"topic":")" + t257 + R"("})", false},
      {"find_context", R"({"topic":"   "})", false},
      {"find_context", R"({"topic":"x","limit":0})", false},
      {"find_context", R"({"topic":"x","limit":11})", false},
      {"find_context", R"({"topic":"x","limit":-1})", false},
      {"find_context", R"({"topic":"x","limit":4.0})", false},
      {"find_context", R"({"topic":"x","limit":10,"source":"gemini"})", true},
      {"find_context", R"({"topic":"x","source":null})", false},
      {"find_context", R"({"topic":"x","source":"Gemini"})", false},
      {"find_context", R"({"topic":"x","extra":1})", false},
      {"get_context_pack", R"({"ids":[" conv_1 "]})", true},
      {"get_context_pack", R"({"ids":[]})", false},
      {"get_context_pack", R"({"ids":["a","b"]})", false},
      {"get_context_pack", R"({"ids":["  "]})", false},
      {"get_context_pack", R"({"ids":[")" + std::string(97, 'c') + R"("]})", false},
      {"get_context_pack", R"({"ids":[")" + std::string(96, 'c') + R"("]})", true},
      {"get_context_pack", R"({"ids":["c"],"max_chars":2048.0})", false},
      {"get_context_pack", R"({"ids":["c"],"max_chars":-5})", true},
      {"get_context_pack", R"({"ids":["c"],"handoff_id":")" + std::string(65, 'h') + R"("})", false},
      {"get_context_pack", R"({"ids":["c"],"handoff_id":"   "})", false},
      {"get_context_pack", R"({"ids":["c"],"handoff_id":"hf_0123456789"})", true},
  };
  int id = 100;
  for (const auto& c : cases) {
    std::string reply = send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) +
                             R"(,"method":"tools/call","params":{"name":")" + c.tool +
                             R"(","arguments":)" + c.args + "}}");
    // Validity is judged only by the absence of invalid_params, because with no store even valid
    // calls come back as tool errors.
    EXPECT_EQ(reply.find("invalid_params") == std::string::npos, c.valid) << c.args << "\n" << reply;
  }
}

// SIGPIPE is ignored so writing to the pipe whose read end is closed fails with an error instead
// of killing the test process. The old action is restored afterwards.
TEST_F(McpDispatch, ServeEndsQuietlyWhenTheClientStopsReading) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const std::string first = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  TextChunkReader in(first + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"ping"})" + "\n", 4096);
  // serve has to stop after its first failed write. The reader's position shows that only the
  // first line and its newline were consumed.
  serve(server_, in, fds[1]);
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The first reply failed and nothing more was read.
  EXPECT_EQ(in.position(), first.size() + 1);
}

// The 65537-byte line gets request_too_large with id null, and serving carries on. The final line
// without a newline is still answered. Both replies are small enough to sit in the pipe buffer,
// since nothing reads it until serve returns.
TEST_F(McpDispatch, ServeWritesOneLinePerReply) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  TextChunkReader in(std::string(65537, 'x') + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 512);
  serve(server_, in, fds[1]);
  ::close(fds[1]);
  // The write end is closed first so read_all reaches end of file instead of blocking.
  auto out = base::read_all(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(*out,
            "{\"error\":{\"code\":-32600,\"message\":\"request_too_large\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

}  // namespace
}  // namespace quorvel::mcp
