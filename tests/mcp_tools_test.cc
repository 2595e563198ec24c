#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/json.h"
#include "base/utf8.h"
#include "handoff/pack.h"
#include "server.h"
#include "store/ids.h"
#include "store/ingest.h"
#include "test_util.h"

namespace quorvel::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

store::IngestConversation conversation(store::SourceId source, std::string external_id,
                                       std::string title,
                                       std::vector<store::IngestMessage> messages,
                                       int64_t last_at) {
  store::IngestConversation c;
  c.source_id = source;
  c.external_id = std::move(external_id);
  c.title = std::move(title);
  c.first_message_at = last_at - 1000;
  c.last_message_at = last_at;
  c.messages = std::move(messages);
  return c;
}

class McpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = tmp_.path() / "data" / "quorvel.db";
    auto db = store::QuorvelDb::open_read_write(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    store(*db, conversation(store::SourceId::kCodex, "c1", "Parser rewrite in codex",
                            {{"user", "rewrite the parser please", 1}, {"assistant", "done", 2}}, 5000));
    store(*db, conversation(store::SourceId::kClaudeCode, "k1", "Parser tests with claude",
                            {{"user", "add parser tests; token sk-ant-abcdefghijklmnopqrstuvwxyz0123", 1},
                             {"assistant", "added", 2}},
                            6000));
    store(*db, conversation(store::SourceId::kCursor, "u1", "Styling the sidebar",
                            {{"user", "make the sidebar blue", 1}}, 7000));
    codex_id_ = store::stable_conversation_id(store::SourceId::kCodex, "c1");
    claude_id_ = store::stable_conversation_id(store::SourceId::kClaudeCode, "k1");
  }

  static void store(store::QuorvelDb& db, const store::IngestConversation& c) {
    auto tx = base::sql::Transaction::begin(db.conn(), base::sql::TxMode::kImmediate);
    ASSERT_TRUE(db.upsert_in(db.conn(), c, false).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }

  json call(McpServer& server, const std::string& tool, const std::string& args) {
    if (!server.initialized()) {
      server.handle_line(
          R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{}}})");
      server.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    auto reply = server.handle_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id_++) +
                                    R"(,"method":"tools/call","params":{"name":")" + tool +
                                    R"(","arguments":)" + args + "}}");
    EXPECT_TRUE(reply.has_value());
    return (*reply)["result"];
  }
  // The JSON object inside a tool's text content.
  json body(const json& result) { return json::parse(result["content"][0]["text"].get<std::string>()); }

  // Entries of the private TMPDIR: the tools read the store in place.
  size_t temp_entries() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(temp_), fs::directory_iterator()));
  }

  base::TempDir tmp_ = testing::make_temp_dir();
  fs::path temp_ = tmp_.path() / "tmp";
  bool made_temp_ = fs::create_directories(temp_);
  testing::ScopedEnv tmpdir_{"TMPDIR", temp_.c_str()};
  fs::path db_path_;
  std::string codex_id_, claude_id_;
  int next_id_ = 1;
};

TEST_F(McpTools, FindContextLeavesOutTheCallingAgent) {
  McpServer as_codex(Options{db_path_, store::SourceId::kCodex, {}});
  json found = body(call(as_codex, "find_context", R"({"topic":"  parser  "})"));
  EXPECT_EQ(found["status"], "ok");
  EXPECT_EQ(found["warnings"], json::array());
  ASSERT_EQ(found["candidates"].size(), 1u);
  EXPECT_EQ(found["best_id"], claude_id_);
  const json& c = found["candidates"][0];
  EXPECT_EQ(c["source"], "claude_code");
  EXPECT_EQ(c["project"], nullptr);
  EXPECT_EQ(c["thread_title"], nullptr);
  EXPECT_EQ(c["preview"].get<std::string>().find("sk-ant-"), std::string::npos);

  json only_codex = body(call(as_codex, "find_context", R"({"topic":"parser","source":"codex"})"));
  ASSERT_EQ(only_codex["candidates"].size(), 1u);
  EXPECT_EQ(only_codex["best_id"], codex_id_);

  McpServer anonymous(Options{db_path_, {}, {}});
  json miss = body(call(anonymous, "find_context", R"({"topic":"quantum"})"));
  EXPECT_EQ(miss["status"], "not_found");
  EXPECT_EQ(miss["warnings"], json::array({"current_client_unknown"}));
  EXPECT_FALSE(miss.contains("best_id"));
  ASSERT_EQ(miss["recent_sessions"].size(), 3u);
  EXPECT_EQ(miss["recent_sessions"][0]["source"], "cursor");  // newest first
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(McpTools, ClientExclusionAndWarnings) {
  struct Case {
    std::optional<store::SourceId> client;
    std::string args;
    std::string status;
    std::vector<std::string> sources;  // of the candidates, else of the recent sessions
    bool unknown_client;
  } cases[] = {
      {store::SourceId::kCodex, R"({"topic":"parser"})", "ok", {"claude_code"}, false},
      {store::SourceId::kCodex, R"({"topic":"parser","source":"codex"})", "ok", {"codex"}, false},
      {std::nullopt, R"({"topic":"parser"})", "ok", {"claude_code", "codex"}, true},
      {std::nullopt, R"({"topic":"parser","source":"claude_code"})", "ok", {"claude_code"}, false},
      // No hit: recent sessions under the same exclusion and filter.
      {store::SourceId::kCursor, R"({"topic":"sidebar"})", "not_found", {"claude_code", "codex"},
       false},
      {store::SourceId::kCursor, R"({"topic":"quantum","source":"cursor"})", "not_found",
       {"cursor"}, false},
      {store::SourceId::kCodex, R"({"topic":"parser","source":"gemini"})", "not_found", {}, false},
  };
  for (const auto& c : cases) {
    McpServer server(Options{db_path_, c.client, {}});
    json found = body(call(server, "find_context", c.args));
    EXPECT_EQ(found["status"], c.status) << c.args;
    const json& list = c.status == "ok" ? found["candidates"] : found["recent_sessions"];
    std::vector<std::string> sources;
    for (const auto& item : list) sources.push_back(item["source"]);
    std::sort(sources.begin(), sources.end());
    EXPECT_EQ(sources, c.sources) << c.args;
    EXPECT_EQ(found["warnings"], c.unknown_client ? json::array({"current_client_unknown"}) : json::array())
        << c.args;
    if (c.status == "ok") {
      EXPECT_EQ(found["best_id"], found["candidates"][0]["id"]);
    }
    EXPECT_EQ(found.contains("recent_sessions"), c.status != "ok") << c.args;
  }
  McpServer anonymous(Options{db_path_, {}, {}});
  EXPECT_EQ(body(call(anonymous, "find_context", R"({"topic":"parser","limit":1})"))["candidates"].size(), 1u);
  // Without a store the warning follows the client alone.
  for (auto client : {std::optional<store::SourceId>(),
                      std::optional<store::SourceId>(store::SourceId::kCodex)}) {
    McpServer server(Options{tmp_.path() / "absent.db", client, {}});
    json missing = body(call(server, "find_context", R"({"topic":"parser","source":"codex"})"));
    EXPECT_EQ(missing, json({{"candidates", json::array()},
                             {"reason", "database_not_initialized"},
                             {"recent_sessions", json::array()},
                             {"status", "not_found"},
                             {"warnings", client ? json::array() : json::array({"current_client_unknown"})}}));
  }
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(McpTools, BudgetComesFromTheCallTheCommandLineOrTheSettings) {
  {
    auto db = store::QuorvelDb::open_read_write(db_path_);
    std::vector<store::IngestMessage> messages;
    for (int i = 0; i < 80; ++i) {
      messages.push_back({i % 2 ? "assistant" : "user", "message " + std::to_string(i) + " " + std::string(600, 'w'), i});
    }
    store(*db, conversation(store::SourceId::kClaude, "big", "Big one", messages, 9000));
    auto settings = db->get_settings();
    settings->default_max_chars = 3000;
    ASSERT_TRUE(db->save_settings(*settings).has_value());
  }
  const std::string id = store::stable_conversation_id(store::SourceId::kClaude, "big");
  struct Case {
    std::string max_chars;  // the argument, empty when absent
    std::optional<uint64_t> option;
    size_t budget;
  } cases[] = {
      {"100", std::nullopt, 2048},     {"-5", std::nullopt, 2048},
      {"99999", 4096, 32000},          {"5000", 4096, 5000},
      {"", 4096, 4096},                {"", std::nullopt, 3000},
  };
  for (const auto& c : cases) {
    McpServer server(Options{db_path_, {}, c.option});
    std::string args = R"({"ids":[")" + id + R"("])";
    if (!c.max_chars.empty()) args = R"({"ids":[")" + id + R"("],"max_chars":)" + c.max_chars + "}";
    json pack = call(server, "get_context_pack", c.max_chars.empty() ? args + "}" : args);
    ASSERT_FALSE(pack.contains("isError")) << args;
    size_t chars = base::utf8::count_chars(pack["content"][0]["text"].get<std::string>());
    EXPECT_LE(chars, c.budget) << args;
    EXPECT_GT(chars, c.budget * 3 / 4) << args;
  }
}

TEST_F(McpTools, StoreTextThatIsNotUtf8IsADatabaseError) {
  {
    auto conn = base::sql::Connection::open(db_path_.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn->exec("UPDATE conversations SET id = CAST(X'636F6E765FFF' AS TEXT) "
                           "WHERE source_id = 'cursor'")
                    .has_value());
  }
  McpServer server(Options{db_path_, {}, {}});
  json failure = call(server, "find_context", R"({"topic":"quantum"})");
  EXPECT_EQ(failure["isError"], true);
  EXPECT_EQ(body(failure)["code"], "database_error");
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(McpTools, GetContextPackReadsThePackAndReportsMissingOnes) {
  McpServer server(Options{db_path_, store::SourceId::kCursor, {}});
  json pack = call(server, "get_context_pack", R"({"ids":[")" + claude_id_ + R"("],"max_chars":100})");
  ASSERT_FALSE(pack.contains("isError"));
  std::string text = pack["content"][0]["text"];
  EXPECT_NE(text.find("add parser tests"), std::string::npos);
  EXPECT_EQ(text.find("sk-ant-abcdefghij"), std::string::npos);
  EXPECT_NE(text.find("[REDACTED:"), std::string::npos);

  json missing = call(server, "get_context_pack", R"({"ids":[" )" + claude_id_ + R"("]})");
  EXPECT_EQ(missing["isError"], true);
  EXPECT_EQ(body(missing)["code"], "context_not_found");

  // A database path that is a folder is a database error, retryable.
  fs::create_directory(tmp_.path() / "dir.db");
  McpServer broken(Options{tmp_.path() / "dir.db", {}, {}});
  json failure = call(broken, "get_context_pack", R"({"ids":["conv_x"]})");
  EXPECT_EQ(body(failure), json::parse(R"({"code":"database_error","message":"database_error","retryable":true})"));
  json failure2 = body(call(broken, "find_context", R"({"topic":"x"})"));
  EXPECT_EQ(failure2["code"], "database_error");
  EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(McpTools, SnapshotIsReadOnlyAndListsAtMostTwenty) {
  auto db = store::QuorvelDb::open_read_only(db_path_);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  EXPECT_FALSE(db->conn().exec("DELETE FROM conversations").has_value());
  auto none = db->list_recent_filtered("", store::SourceId::kCodex, store::SourceId::kCodex, 25);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto one = db->list_recent_filtered("", std::nullopt, std::nullopt, 0);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE((*one)[0].thread_id.has_value());
  auto all = db->list_recent_filtered(codex_id_, std::nullopt, std::nullopt, 25);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(McpTools, LongMessagesAreReadThroughAWindowAndRepaired) {
  {
    auto db = store::QuorvelDb::open_read_write(db_path_);
    // The stored redacted text holds a placeholder that the 8324-byte tail
    // window starts inside (8 bytes into it).
    std::string tail_cut = std::string(99990, 'y') + "[REDACTED:token]" + std::string(8316, 'z');
    std::string head = "start " + std::string(9000, 'h') + " mail [REDACTED:email] rest";
    store(*db, conversation(store::SourceId::kGemini, "g1", "Long one",
                            {{"user", head, 1}, {"assistant", "middle", 2}, {"assistant", tail_cut, 3}},
                            8000));
    // A tail window that starts inside a two-byte character.
    std::string accents = std::string(50000, 'y');
    for (int i = 0; i < 4200; ++i) accents += "\xC3\xA9";  // é
    store(*db, conversation(store::SourceId::kGemini, "g2", "Accents",
                            {{"user", "first", 1}, {"assistant", accents + "x END", 2}}, 8100));
  }
  auto db = store::QuorvelDb::open_read_only(db_path_);
  ASSERT_TRUE(db.has_value());
  auto pack = handoff::pack::read_context_pack(
      *db, store::stable_conversation_id(store::SourceId::kGemini, "g1"), std::nullopt,
      store::ReleaseLocale::kEn, 2048);
  ASSERT_TRUE(pack.has_value()) << pack.error().full();
  ASSERT_TRUE(pack->has_value());
  const std::string& text = **pack;
  EXPECT_TRUE(base::utf8::is_valid(text));
  EXPECT_EQ(text.find("TED:token]"), std::string::npos);
  EXPECT_EQ(text.find("OKEN]"), std::string::npos);
  EXPECT_LE(base::utf8::count_chars(text), 2048u);
  EXPECT_NE(text.find("start hhh"), std::string::npos);

  auto accents = handoff::pack::read_context_pack(
      *db, store::stable_conversation_id(store::SourceId::kGemini, "g2"), std::nullopt,
      store::ReleaseLocale::kEn, 2048);
  ASSERT_TRUE(accents.has_value()) << accents.error().full();
  ASSERT_TRUE(accents->has_value());
  EXPECT_TRUE(base::utf8::is_valid(**accents));
  EXPECT_EQ((*accents)->find("\xEF\xBF\xBD"), std::string::npos);  // no replacement character
  EXPECT_NE((*accents)->find("\xC3\xA9x END"), std::string::npos);
}

TEST_F(McpTools, ProgramRefusesBadCommandLinesWithoutReadingInput) {
  fs::path bin = fs::path(QUORVEL_BINARY_DIR) / "bin" / "quorvel-mcp";
  ASSERT_TRUE(fs::exists(bin));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--help"}, "quorvel-mcp: unknown argument: --help\n"},
      {{"--client", "cursor", "--db=/elsewhere/quorvel.db"},
       "quorvel-mcp: unknown argument: --db=/elsewhere/quorvel.db\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<char*> argv{const_cast<char*>("quorvel-mcp")};
    for (std::string& arg : c.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(err[1], 2);
      ::close(in[1]);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(err[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);  // exits although input stays open
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(*base::read_all(err[0]), c.message);
    ::close(in[1]);
    ::close(err[0]);
  }
}

}  // namespace
}  // namespace quorvel::mcp
