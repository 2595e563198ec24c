// The quorvel-mcp program as a client runs it: exit statuses, a client that
// stops reading, nothing left in the temporary folder, and the stop signals
// while idle and while blocked writing a reply.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/sqlite.h"
#include "file_test_util.h"
#include "store/db.h"
#include "store/ingest.h"
#include "test_util.h"

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

// How a Server starts besides its arguments.
struct Launch {
  std::optional<fs::path> data_dir;  // QUORVEL_DATA_DIR
  fs::path stderr_file;              // empty: the test's own standard error
  bool as_nobody = false;            // when the test runs as root
  fs::path binary;                   // empty: the build's quorvel-mcp
};

constexpr uid_t kNobody = 65534;

fs::path built_server() { return fs::path(QUORVEL_BINARY_DIR) / "bin" / "quorvel-mcp"; }

// Whether user nobody may run `program`: every folder on its way must let
// them pass, which a build in a private folder (a clone under /root, say)
// does not.
bool nobody_may_run(const fs::path& program) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(::access(program.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A running quorvel-mcp with pipes on its standard input and output, its
// temporary folder set to `tmpdir`.
class Server {
 public:
  Server(const std::vector<std::string>& args, const fs::path& tmpdir, const Launch& launch = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view entry(*e);
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("QUORVEL_DATA_DIR=")) env_text.push_back(*e);
    }
    env_text.push_back("TMPDIR=" + tmpdir.string());
    if (launch.data_dir) env_text.push_back("QUORVEL_DATA_DIR=" + launch.data_dir->string());
    base::UniqueFd err;
    if (!launch.stderr_file.empty()) {
      err = base::UniqueFd(::open(launch.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      EXPECT_TRUE(err.valid());
    }
    const bool drop = launch.as_nobody && ::geteuid() == 0;
    std::string bin = (launch.binary.empty() ? built_server() : launch.binary).string();
    std::vector<char*> argv{bin.data()}, envp;
    std::vector<std::string> arg_text = args;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (err.valid()) ::dup2(err.get(), 2);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      if (drop && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = base::UniqueFd(in[1]);
    out_ = base::UniqueFd(out[0]);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  void send(const std::string& text) { ASSERT_TRUE(base::write_all(in_.get(), text).has_value()); }
  void close_input() { in_.reset(); }
  void close_output() { out_.reset(); }
  // Whether a reply is waiting, after at most `ms` milliseconds.
  bool reply_ready(int ms) {
    pollfd p{out_.get(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  std::string read_rest() { return base::read_all(out_.get()).value_or(""); }
  // Bytes written to the output pipe and not read yet.
  int unread_output() {
    int n = 0;
    return ::ioctl(out_.get(), FIONREAD, &n) == 0 ? n : -1;
  }
  // One reply line, without its newline.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int wait() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }
  pid_t pid() const { return pid_; }
  // The process was reaped by the caller.
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd in_, out_;
};

class McpProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    auto db = store::QuorvelDb::open_read_write(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    store::IngestConversation c;
    c.source_id = store::SourceId::kCodex;
    c.external_id = "c1";
    c.title = "Parser rewrite";
    c.first_message_at = 1000;
    c.last_message_at = 2000;
    c.messages = {{"user", "rewrite the parser", 1000}};
    ASSERT_TRUE(db->import_file({c.source_id, "/f/c1", 1, 1, "c", "m"}, {c}, {}).has_value());
  }

  bool temp_used() const { return !fs::is_empty(tmp_); }

  base::TempDir dir_ = testing::make_temp_dir();
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path db_path_ = dir_.path() / "quorvel.db";
};

TEST_F(McpProcess, EndOfInputExitsZeroAfterAnsweringALastLineWithoutNewline) {
  Server server({"--db", db_path_.string()}, tmp_);
  server.send(kInitialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":"parser"}}})");
  server.close_input();
  std::string out = server.read_rest();
  int status = server.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find(R"({"id":1,"jsonrpc":"2.0","result":{"content":)"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("}\n"));
  EXPECT_FALSE(temp_used());
}

TEST_F(McpProcess, AClientThatStopsReadingEndsTheRunQuietly) {
  Server server({"--db", db_path_.string()}, tmp_);
  server.close_output();
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  // Standard input stays open: the failed write alone ends the run.
  int status = server.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(McpProcess, StopSignalsEndAnIdleServer) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Server server({"--db", db_path_.string()}, tmp_);
    server.send(kInitialize);
    ASSERT_TRUE(server.reply_ready(10000));
    ::kill(server.pid(), sig);
    int status = server.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// A client that sends requests but never reads the replies: once the
// output pipe is full the server is blocked writing, and each stop signal
// still ends it within a second.
TEST_F(McpProcess, StopSignalsEndAServerBlockedWritingAReply) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    Server server({"--db", db_path_.string()}, tmp_);
    server.send(kInitialize);
    std::string requests;
    for (int i = 0; i < 200; ++i) {
      requests += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n";
    }
    server.send(requests);  // about 400 KB of replies against a pipe of 16 pages
    // Blocked: the pipe holds many replies and takes no more for a while.
    const auto full_by = Clock::now() + std::chrono::seconds(30);
    int unread = 0, still = 0;
    while (still < 40 && Clock::now() < full_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int now = server.unread_output();
      still = now > 32768 && now == unread ? still + 1 : 0;
      unread = now;
    }
    ASSERT_EQ(still, 40) << "the output pipe never filled";
    int status = 0;
    ASSERT_EQ(::waitpid(server.pid(), &status, WNOHANG), 0);
    ::kill(server.pid(), sig);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    pid_t ended = 0;
    while (ended == 0 && Clock::now() < deadline) {
      ended = ::waitpid(server.pid(), &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ended, server.pid()) << "still running a second after the signal";
    server.forget();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// A store the server cannot open: every tool call still answers
// "database_error", and standard error, which an agent shows in its MCP
// log, says why once, however many calls fail. A store reached through a
// symbolic link is named with the way to name the real one, as the store
// was named: by --db or by the data folder.
TEST_F(McpProcess, AStoreItCannotOpenIsNamedOnceOnStandardError) {
  const fs::path data = dir_.path() / "data";
  const fs::path db = data / "quorvel.db";
  const fs::path real = dir_.path() / "real";
  struct Case {
    std::string name;
    std::function<void()> spoil;
    bool by_db_option;
    std::string why;
    bool unreadable = false;
  };
  auto link_store = [&] {
    fs::rename(db, data / "real.db");
    fs::create_symlink("real.db", db);
  };
  auto link_folder = [&] {
    fs::rename(data, real);
    fs::create_directory_symlink(real, data);
  };
  const std::vector<Case> cases = {
      {"the store a symbolic link, named by --db",
       link_store,
       true,
       "unsafe database path: " + db.string() +
           " is a symbolic link; the store is not opened through a symbolic link: give --db the real file's path"},
      {"the store a symbolic link, named by the data folder",
       link_store,
       false,
       "unsafe database path: " + db.string() +
           " is a symbolic link; the store is not opened through a symbolic link: put the store itself in its "
           "place, or set QUORVEL_DATA_DIR to the real folder that holds it as quorvel.db"},
      {"its folder a symbolic link, named by the data folder",
       link_folder,
       false,
       "unsafe database path: " + data.string() +
           " is a symbolic link; the store is opened only through folders that are not symbolic links: set "
           "QUORVEL_DATA_DIR to put it elsewhere, naming the real folder"},
      {"its folder a symbolic link, named by --db",
       link_folder,
       true,
       "unsafe database path: " + data.string() +
           " is a symbolic link; the store is opened only through folders that are not symbolic links: give --db "
           "the store's path through the real folder"},
      {"not a store", [&] { std::ofstream(db, std::ios::trunc) << std::string(4096, 'Z'); }, true,
       "file is not a database: " + db.string() + " is not a Quorvel store"},
      {"an empty file", [&] { std::ofstream(db, std::ios::trunc); }, true,
       "no conversations table: " + db.string() + " is not a Quorvel store"},
      {"unreadable", [&] { fs::permissions(db, fs::perms::none); }, true,
       "Permission denied: " + db.string() + " is not readable", true},
  };
  const std::string calls =
      kInitialize +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":"parser"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_context_pack","arguments":{"ids":["conv_x"]}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":"x"}}})"
      "\n";
  const std::string failure = R"({\"code\":\"database_error\",\"message\":\"database_error\",\"retryable\":true})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::remove_all(real);
    { ASSERT_TRUE(store::QuorvelDb::open_read_write(db).has_value()); }
    c.spoil();
    // Root reads every file: the server then runs as nobody, who may pass
    // through the folders but not read the store. Nobody runs a copy of the
    // server beside the store, since the build may lie in a folder only its
    // owner may enter.
    fs::path binary;
    if (c.unreadable && ::geteuid() == 0) {
      binary = dir_.path() / "bin" / "quorvel-mcp";
      fs::create_directories(binary.parent_path());
      fs::copy_file(built_server(), binary, fs::copy_options::overwrite_existing);
      fs::permissions(binary.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
      for (const fs::path& p : {dir_.path(), data}) {
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
      }
      if (!nobody_may_run(binary)) {
        std::cerr << "[ SKIPPED  ] case \"" << c.name << "\": user nobody cannot reach the temporary folder "
                  << dir_.path() << " (TMPDIR lies in a private folder)\n";
        ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
        continue;
      }
    }
    const fs::path err = dir_.path() / "stderr";
    Launch launch{.data_dir = data, .stderr_file = err, .as_nobody = c.unreadable, .binary = binary};
    Server server(c.by_db_option ? std::vector<std::string>{"--db", db.string()} : std::vector<std::string>{},
                  tmp_, launch);
    server.send(calls);
    server.close_input();
    const std::string out = server.read_rest();
    const int status = server.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    size_t failures = 0;
    for (size_t at = out.find(failure); at != std::string::npos; at = out.find(failure, at + 1)) ++failures;
    EXPECT_EQ(failures, 3u) << out;
    EXPECT_EQ(testing::read_file(err), "quorvel-mcp: open Quorvel local SQLite: " + c.why + "\n");
    if (c.unreadable && ::geteuid() == 0) {
      ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
    }
  }
}

// A store another program is creating, as when an agent and the window
// start together on a machine without a store: the server answers as for a
// store not created yet and says nothing, while the file is without its
// tables and that program holds the write lock, or for the instants
// between the steps of its setup. Once the tables are in, it answers from
// them.
TEST_F(McpProcess, AStoreBeingCreatedIsAnsweredAsNotCreatedYet) {
  const fs::path data = dir_.path() / "data";
  const fs::path db = data / "quorvel.db";
  const std::string not_yet = R"(\"reason\":\"database_not_initialized\")";
  // The program creating the store, as the server meets it.
  struct Creator {
    std::optional<base::sql::Connection> holding;
    std::jthread finishing_later;
  };
  auto holding = [&](std::string_view sql) {
    Creator creator;
    auto conn = base::sql::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn) << conn.error().full();
    EXPECT_TRUE(conn->exec(sql)) << sql;
    creator.holding = std::move(*conn);
    return creator;
  };
  struct Case {
    std::string name;
    std::function<Creator()> creating;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"an empty file in its first transaction",
       [&] {
         std::ofstream(db, std::ios::trunc);
         return holding("BEGIN EXCLUSIVE");
       },
       not_yet},
      {"a new store writing its tables",
       [&] { return holding("PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; CREATE TABLE conversations(id)"); }, not_yet},
      {"an empty file whose tables come a moment later, no lock held meanwhile",
       [&] {
         std::ofstream(db, std::ios::trunc);
         Creator creator;
         creator.finishing_later = std::jthread([db] {
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           EXPECT_TRUE(store::QuorvelDb::open_read_write(db).has_value());
         });
         return creator;
       },
       R"(\"status\":\"not_found\")"},
  };
  const std::string call =
      kInitialize +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"find_context","arguments":{"topic":"parser"}}})"
      "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    Creator creator = c.creating();
    const fs::path err = dir_.path() / "stderr";
    Server server({"--db", db.string()}, tmp_, Launch{.data_dir = std::nullopt, .stderr_file = err, .binary = {}});
    server.send(call);
    server.close_input();
    const std::string out = server.read_rest();
    const int status = server.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(out.find(c.answer), std::string::npos) << out;
    EXPECT_EQ(out.find("database_error"), std::string::npos) << out;
    EXPECT_EQ(testing::read_file(err), "");
  }
}

}  // namespace
}  // namespace quorvel
