// quorvel-scan over a home folder holding all six local agents' stores.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "source_test_util.h"
#include "store/db.h"
#include "store_test_util.h"
#include "test_util.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

using ToolRun = testing::ProgramRun;

ToolRun run_scan(const std::vector<std::string>& args) { return testing::run_program("quorvel-scan", args); }

void make_database(const fs::path& path, const std::string& sql) {
  fs::create_directories(path.parent_path());
  auto conn =
      base::sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value()) << conn.error().full();
  ASSERT_TRUE(conn->exec(sql).has_value());
}

void set_mtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

class ScanE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { build_home(); }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path data_dir() const { return tmp_.path() / "data"; }

  void build_home() {
    // Codex, in its default place: a live session and an archived one.
    write_file(home() / ".codex/sessions/2025/01/02/rollout-a.jsonl",
               R"({"timestamp":"2025-01-02T03:04:05.000Z","type":"session_meta","payload":{"id":"codex-a","cwd":"/work/alpha"}}
{"timestamp":"2025-01-02T03:04:06.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Fix the build, key sk-proj-abcdefghijklmnopqrstuvwxyz123456"}]}}
{"timestamp":"2025-01-02T03:04:07.000Z","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"thinking"}]}}
{"timestamp":"2025-01-02T03:04:08.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\"make\"}"}}
{"timestamp":"2025-01-02T03:04:09.000Z","type":"response_item","payload":{"type":"function_call_output","output":"ok"}}
{"timestamp":"2025-01-02T03:04:10.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The build passes now."}]}}
)");
    write_file(home() / ".codex/archived_sessions/rollout-old.jsonl",
               R"({"timestamp":"2024-12-01T00:00:00Z","type":"session_meta","payload":{"id":"codex-old","cwd":"/work/beta/"}}
{"timestamp":"2024-12-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"An old question"}]}}
not json
)");

    // Claude Code, through CLAUDE_CONFIG_DIR; subagent transcripts stay out.
    const fs::path claude = tmp_.path() / "claude-config";
    write_file(claude / "projects/-work-app/s1.jsonl",
               R"({"type":"user","sessionId":"s1","cwd":"/work/app","timestamp":"2025-03-01T10:00:00Z","message":{"role":"user","content":"Hello there<system-reminder>be brief</system-reminder>"}}
{"type":"assistant","sessionId":"s1","cwd":"/work/app","timestamp":"2025-03-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hi, how can I help?"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}}
{"type":"user","sessionId":"s1","cwd":"/work/app","timestamp":"2025-03-01T10:00:06Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a.txt"}]}}
)");
    write_file(claude / "projects/-work-app/subagents/agent-1.jsonl",
               R"({"type":"user","sessionId":"sub","message":{"role":"user","content":"subagent"}})");

    // Cursor: only `agent-transcripts` of a project folder.
    const fs::path transcript = home() / ".cursor/projects/shop/agent-transcripts/c1.jsonl";
    write_file(transcript,
               R"({"role":"user","message":{"content":[{"type":"text","text":"Why is checkout slow?"}]}}
{"role":"assistant","content":[{"type":"output_text","text":"Profiling shows N+1 queries."}]}
)");
    set_mtime(transcript, 1746000000);
    write_file(home() / ".cursor/projects/shop/c2.jsonl", R"({"role":"user","content":"no"})");

    // Antigravity: an index with a live, a child, a deleted and an
    // index-only row, and a transcript the index does not know.
    const fs::path ag = home() / ".gemini/antigravity";
    make_database(ag / "conversation_summaries.db",
                  "CREATE TABLE conversation_summaries(conversation_id TEXT PRIMARY KEY, title TEXT,"
                  " preview TEXT, last_modified_time TEXT, workspace_uris TEXT,"
                  " parent_conversation_id TEXT, deleted_at TEXT);"
                  "INSERT INTO conversation_summaries VALUES"
                  " ('ag-main', 'Release plan', 'Plan', '2025-04-01 08:00:10',"
                  "  'file:///Users/me/rocket', NULL, NULL),"
                  " ('ag-child', 'Child', 'c', '2025-04-01 08:30:00', '', 'ag-main', NULL),"
                  " ('ag-deleted', 'Deleted', 'd', '2025-04-01 09:00:00', '', NULL, '2025-04-03'),"
                  " ('ag-index', 'Index only', 'Only in the index', '2025-04-02 10:00:00',"
                  "  'file:///Users/me/notes/', NULL, NULL);");
    auto brain = [&](const std::string& id, const std::string& lines) {
      write_file(ag / "brain" / id / ".system_generated/logs/transcript.jsonl", lines);
    };
    brain("ag-main", R"({"type":"USER_INPUT","content":"Plan the release","created_at":"2025-04-01 08:00:00"}
{"type":"PLANNER_RESPONSE","content":"Here is the plan.","timestamp":1743494405}
{"type":"TOOL_CALL","content":"run tests"}
)");
    brain("ag-child", R"({"type":"USER_INPUT","content":"child","timestamp":1743494400})");
    brain("ag-deleted", R"({"type":"USER_INPUT","content":"deleted","timestamp":1743494400})");
    brain("ag-orphan", R"({"type":"USER_INPUT","content":"Orphan question","timestamp":1743500000})");

    // WorkBuddy: the index names the session; tool results stay out.
    make_database(home() / ".workbuddy/workbuddy.db",
                  "CREATE TABLE sessions(id TEXT, title TEXT, custom_title TEXT, deleted_at TEXT);"
                  "INSERT INTO sessions VALUES ('wb-1', 'Notes', 'Notes digest', NULL),"
                  " ('wb-gone', 'Old', '', '2025-01-01');");
    write_file(home() / ".workbuddy/projects/notes/wb-1.jsonl",
               R"({"type":"message","sessionId":"wb-1","role":"user","cwd":"/Users/me/notes","content":[{"type":"input_text","text":"Summarise my notes"}],"timestamp":1700000000000}
{"type":"message","sessionId":"wb-1","role":"assistant","content":"Here is a summary.","timestamp":1700000060}
)");
    write_file(home() / ".workbuddy/projects/notes/tool-results/t.jsonl",
               R"({"type":"message","sessionId":"t","role":"user","content":"tool"})");

    // DeepSeek harness, through DSH_HOME: one Zstandard session.
    write_file(tmp_.path() / "dsh/sessions/dsh-folder/events.zstd",
               testing::zstd_frame(R"({"type":"session","id":"dsh-1","cwd":"/work/deep","createdAt":"2025-05-01T09:00:00Z"}
{"type":"user","time":"2025-05-01T09:00:01Z","content":"Port the parser"}
{"type":"assistant","time":"2025-05-01T09:00:05Z","data":{"content":[{"type":"output_text","text":"Ported."}]}}
)"));
  }

  base::TempDir tmp_ = testing::make_temp_dir();
  testing::ScopedEnv home_{"HOME", home().c_str()};
  testing::ScopedEnv data_{"QUORVEL_DATA_DIR", data_dir().c_str()};
  testing::ScopedEnv codex_{"CODEX_HOME", nullptr};
  testing::ScopedEnv claude_{"CLAUDE_CONFIG_DIR", ("  " + (tmp_.path() / "claude-config").string() + " ").c_str()};
  testing::ScopedEnv cursor_{"CURSOR_HOME", ""};
  testing::ScopedEnv antigravity_{"ANTIGRAVITY_HOME", nullptr};
  testing::ScopedEnv workbuddy_{"WORKBUDDY_HOME", nullptr};
  testing::ScopedEnv dsh_{"DSH_HOME", (tmp_.path() / "dsh").c_str()};
};

TEST_F(ScanE2eTest, ScansEveryLocalAgentIntoTheDefaultStore) {
  ToolRun first = run_scan({"--enable", "all"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out,
            R"({"scannedSources":6,"addedOrUpdated":9,"skippedUnchanged":0,"warnings":[]})" "\n");

  auto store = store::QuorvelDb::open_read_write(data_dir() / "quorvel.db");
  ASSERT_TRUE(store.has_value()) << store.error().full();
  EXPECT_EQ(testing::dump_rows(
                store->conn(),
                "SELECT source_id, external_id, title, project_label, first_message_at, "
                "last_message_at, message_count, upstream_deleted, partial_warnings_json "
                "FROM conversations ORDER BY source_id, external_id"),
            "antigravity|ag-index|Index only|notes|1743588000000|1743588000000|1|0|"
            "[\"metadata_preview_only\"]\n"
            "antigravity|ag-main|Release plan|rocket|1743494400000|1743494405000|2|0|[]\n"
            "antigravity|ag-orphan|Orphan question|NULL|1743500000000|1743500000000|1|0|[]\n"
            "claude_code|s1|Hello there|app|1740823200000|1740823205000|2|0|[]\n"
            "codex|codex-a|Fix the build, key [REDACTED:token]|alpha|1735787046000|"
            "1735787050000|2|0|[]\n"
            "codex|codex-old|An old question|beta|1733011201000|1733011201000|1|0|"
            "[\"skipped_malformed_lines:1\"]\n"
            "cursor|c1|Why is checkout slow?|shop|1746000000000|1746000000000|2|0|[]\n"
            "deepseek_harness|dsh-1|Port the parser|deep|1746090001000|1746090005000|2|0|[]\n"
            "workbuddy|wb-1|Notes digest|notes|1700000000000|1700000060000|2|0|[]\n");
  EXPECT_EQ(testing::dump_rows(store->conn(),
                               "SELECT id, enabled, last_scan_at IS NOT NULL, last_error_code "
                               "FROM app_sources WHERE rowid <= 6 ORDER BY rowid"),
            "codex|1|1|NULL\nclaude_code|1|1|NULL\nantigravity|1|1|NULL\ncursor|1|1|NULL\n"
            "workbuddy|1|1|NULL\ndeepseek_harness|1|1|NULL\n");

  // Nothing changed: every file is found unchanged, nothing is read.
  ToolRun second = run_scan({});
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out,
            R"({"scannedSources":6,"addedOrUpdated":0,"skippedUnchanged":9,"warnings":[]})" "\n");
}

TEST_F(ScanE2eTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--verbose"}, 2, "quorvel-scan: unknown argument: --verbose\n"},
      {{"--db"}, 2, "quorvel-scan: --db needs a value\n"},
      {{"--enable", "chatgpt"}, 2, "quorvel-scan: not a local source: chatgpt\n"},
      {{"--enable", "codex,Cursor"}, 2, "quorvel-scan: unknown_source:Cursor\n"},
      {{"--enable", "grok_bot"}, 2, "quorvel-scan: not a local source: grok_bot\n"},
  };
  for (const Case& c : cases) {
    ToolRun run = run_scan(c.args);
    EXPECT_EQ(run.code, c.code) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(data_dir()));

  // The usage, without touching a store.
  ToolRun help = run_scan({"--help"});
  EXPECT_EQ(help.code, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("usage: quorvel-scan [--db PATH] [--enable all|SLUG[,SLUG...]]\n"))
      << help.out;
  EXPECT_NE(help.out.find("codex, claude_code, antigravity, cursor, workbuddy, deepseek_harness"),
            std::string::npos)
      << help.out;
  EXPECT_FALSE(fs::exists(data_dir()));

  // Nothing switched on: said on standard error, the empty report printed.
  ToolRun idle = run_scan({});
  ASSERT_EQ(idle.code, 0) << idle.err;
  EXPECT_EQ(idle.out, R"({"scannedSources":0,"addedOrUpdated":0,"skippedUnchanged":0,"warnings":[]})" "\n");
  EXPECT_TRUE(idle.err.starts_with("quorvel-scan: no local source is switched on")) << idle.err;

  // An explicit store; only the named sources are switched on.
  ToolRun run = run_scan({"--db", (tmp_.path() / "other.db").string(), "--enable", "codex,cursor"});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            R"({"scannedSources":2,"addedOrUpdated":3,"skippedUnchanged":0,"warnings":[]})" "\n");
}

// quorvel-scan over every local agent, then the desktop's scan (through
// quorvel-invoke) on the same store: the status, the report's count and
// warnings, and each line naming a failed source or a skipped file or
// folder on standard error, which the desktop writes without the prefix.
void expect_both_scans_say(int code, int added, const std::string& warnings,
                           const std::vector<std::string>& lines) {
  std::string scan_err, desktop_err;
  for (const std::string& line : lines) {
    scan_err += "quorvel-scan: " + line + "\n";
    desktop_err += line + "\n";
  }

  ToolRun scan = run_scan({"--enable", "all"});
  EXPECT_EQ(scan.code, code);
  EXPECT_EQ(scan.out, fmt::format(R"({{"scannedSources":6,"addedOrUpdated":{},"skippedUnchanged":0,)"
                                  R"("warnings":{}}})" "\n",
                                  added, warnings));
  EXPECT_EQ(scan.err, scan_err);

  ToolRun desktop = testing::run_program("quorvel-invoke", {"scan_now"});
  EXPECT_EQ(desktop.code, 0) << desktop.err;
  EXPECT_THAT(desktop.out, ::testing::HasSubstr(R"("warnings":)" + warnings));
  EXPECT_EQ(desktop.err, desktop_err);
}

// An agent's folder that is a symbolic link (a dotfiles set-up), or a home
// reached through one, fails those sources; the readable ones beside them
// are stored. quorvel-scan prints the report, then each failed source with
// its cause on standard error, and exits 1; the desktop's scan (run here
// through quorvel-invoke) writes the same lines to its standard error.
TEST_F(ScanE2eTest, LinkedAgentFoldersAreFailuresWithTheirCause) {
  auto linked = [](const fs::path& link, const char* variable) {
    return link.string() + " is a symbolic link; agents' folders are read only when reached " +
           "without links (set " + variable + " to the real folder)";
  };
  const fs::path home_link = tmp_.path() / "home-link";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path home;
    std::string warnings;
    int added;
    std::vector<std::string> failures;
  } cases[] = {
      {"the home reached through a link",
       [&] { fs::create_directory_symlink(home(), home_link); },
       home_link,
       R"(["codex:scan_failed","antigravity:scan_failed","cursor:scan_failed","workbuddy:scan_failed"])",
       2,
       {"codex: " + linked(home_link, "CODEX_HOME"),
        "antigravity: " + linked(home_link, "ANTIGRAVITY_HOME"),
        "cursor: " + linked(home_link, "CURSOR_HOME"),
        "workbuddy: " + linked(home_link, "WORKBUDDY_HOME")}},
      {"the agent's folder a link",
       [&] {
         fs::rename(home() / ".cursor", tmp_.path() / "dotfiles-cursor");
         fs::create_directory_symlink(tmp_.path() / "dotfiles-cursor", home() / ".cursor");
       },
       home(), R"(["cursor:scan_failed"])", 8,
       {"cursor: " + linked(home() / ".cursor", "CURSOR_HOME")}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    c.arrange();
    testing::ScopedEnv home_env("HOME", c.home.c_str());
    testing::ScopedEnv data_env("QUORVEL_DATA_DIR", (tmp_.path() / fmt::format("data-{}", i)).c_str());
    expect_both_scans_say(1, c.added, c.warnings, c.failures);
  }
}

// One level further down the same refusal: a sessions folder that is a link
// fails its source, the readable sources beside it are stored, and the
// status is 1; a linked project folder or session file beside readable
// ones is skipped and named, the rest stored, and the status stays 0.
// quorvel-scan and the desktop's scan name each with its cause, each on one
// line: a name holding a line break cannot pass for a line of its own.
TEST_F(ScanE2eTest, LinksInsideAgentFoldersAreNamedWithTheirCause) {
  const fs::path claude = tmp_.path() / "claude-config";
  const fs::path dotfiles = tmp_.path() / "dotfiles";
  auto link_in_place = [&](const fs::path& place) {
    fs::create_directories(dotfiles);
    fs::rename(place, dotfiles / place.filename());
    fs::create_symlink(dotfiles / place.filename(), place);
  };
  // The sessions folder moved there keeps its name: the hint names the value.
  const std::string folder_link =
      " is a symbolic link; agents' folders are read only when reached without links (set ";
  const std::string real_holder =
      "=" + fs::weakly_canonical(dotfiles).string() + ", or put the real folder in place of the link)";
  const std::string inner_link =
      " is a symbolic link; sessions reached through links are not read (put what it points to "
      "in place of the link)";
  const std::string readable_session =
      R"({"type":"user","sessionId":"s2","message":{"role":"user","content":"Readable"}})";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int code;
    std::string warnings;
    int added;
    std::vector<std::string> lines;
  } cases[] = {
      {"the sessions folder a link", [&] { link_in_place(claude / "projects"); }, 1,
       R"(["claude_code:scan_failed"])", 8,
       {"claude_code: " + (claude / "projects").string() + folder_link + "CLAUDE_CONFIG_DIR" +
        real_holder}},
      {"Antigravity's brain a link", [&] { link_in_place(home() / ".gemini/antigravity/brain"); }, 1,
       R"(["antigravity:scan_failed"])", 6,
       {"antigravity: " + (home() / ".gemini/antigravity/brain").string() + folder_link +
        "ANTIGRAVITY_HOME" + real_holder}},
      {"a project folder a link beside a readable one",
       [&] {
         write_file(claude / "projects/-work-lib/s2.jsonl", readable_session);
         link_in_place(claude / "projects/-work-lib");
       },
       0, R"(["claude_code:walk_error:)" + (claude / "projects/-work-lib").string() +
              R"( is a symbolic link"])",
       9, {"claude_code: skipped: " + (claude / "projects/-work-lib").string() + inner_link}},
      {"a session file a link beside a readable one",
       [&] {
         write_file(claude / "projects/-work-app/s2.jsonl", readable_session);
         link_in_place(claude / "projects/-work-app/s2.jsonl");
       },
       0, R"(["claude_code:skipped_file"])", 9,
       {"claude_code: skipped: " + (claude / "projects/-work-app/s2.jsonl").string() + inner_link}},
      {"one of Codex's two sessions folders a link", [&] { link_in_place(home() / ".codex/sessions"); },
       0, R"(["codex:walk_error:)" + (home() / ".codex/sessions").string() + R"( is a symbolic link"])",
       8, {"codex: skipped: " + (home() / ".codex/sessions").string() + inner_link}},
      {"a link named with a line break",
       [&] {
         fs::create_directories(dotfiles);
         fs::create_directory_symlink(dotfiles, home() / ".codex/sessions/x\nquorvel-scan: codex: forged line");
       },
       0, R"(["codex:walk_error:)" + (home() / ".codex/sessions").string() +
              R"(/x\\nquorvel-scan: codex: forged line is a symbolic link"])",
       9, {"codex: skipped: " + (home() / ".codex/sessions").string() +
           "/x\\nquorvel-scan: codex: forged line" + inner_link}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {home(), claude, tmp_.path() / "dsh", dotfiles}) fs::remove_all(p);
    build_home();
    c.arrange();
    testing::ScopedEnv data_env("QUORVEL_DATA_DIR", (tmp_.path() / fmt::format("data-{}", i)).c_str());
    expect_both_scans_say(c.code, c.added, c.warnings, c.lines);
  }
}

// The hint for a linked sessions folder, followed as it is written: the
// variable set to the value it names, the next scan reads the sessions.
TEST_F(ScanE2eTest, FollowingTheHintForALinkedSessionsFolderWorks) {
  const fs::path claude = tmp_.path() / "claude-config";
  const fs::path moved = tmp_.path() / "dotfiles/claude";
  fs::create_directories(moved);
  fs::rename(claude / "projects", moved / "projects");
  fs::create_directory_symlink(moved / "projects", claude / "projects");

  ToolRun failed = run_scan({"--enable", "claude_code"});
  EXPECT_EQ(failed.code, 1);
  const std::string set = "(set CLAUDE_CONFIG_DIR=";
  const size_t at = failed.err.find(set);
  ASSERT_NE(at, std::string::npos) << failed.err;
  const size_t start = at + set.size();
  const std::string value = failed.err.substr(start, failed.err.find(", or ", start) - start);
  EXPECT_EQ(value, fs::canonical(moved).string());

  testing::ScopedEnv followed("CLAUDE_CONFIG_DIR", value.c_str());
  ToolRun scanned = run_scan({});
  EXPECT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(scanned.err, "");
  EXPECT_EQ(scanned.out,
            R"({"scannedSources":1,"addedOrUpdated":1,"skippedUnchanged":0,"warnings":[]})" "\n");
}

// A full disk -----------------------------------------------------------------

// Everything a scan stores, without the times of the writes themselves.
std::string stored_rows(const fs::path& db_path) {
  auto conn = base::sql::Connection::open(db_path.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(conn.has_value()) << conn.error().full();
  if (!conn) return {};
  std::string out;
  for (const char* sql : {
           "SELECT id, source_id, external_id, source_path, title, project_label, first_user_text,"
           " preview_text, message_count, first_message_at, last_message_at, content_hash,"
           " redacted_total, partial_warnings_json, upstream_deleted FROM conversations ORDER BY id",
           "SELECT conversation_id, seq, role, content_raw, content_redacted, redacted_count,"
           " created_at FROM messages ORDER BY conversation_id, seq",
           "SELECT conversation_id, source_id, title_text, note_text, body_text"
           " FROM conversations_fts ORDER BY conversation_id",
           "SELECT source_id, source_path, mtime_ms, size_bytes, content_blake3, meta_hash"
           " FROM source_files ORDER BY source_id, source_path",
           "PRAGMA integrity_check",
       }) {
    out += testing::dump_rows(*conn, sql) + "--\n";
  }
  return out;
}

// The store lives on a small tmpfs of its own, mounted in a mount namespace
// private to this test process and its children.
class DiskFullTest : public ScanE2eTest {
 protected:
  void SetUp() override {
    ScanE2eTest::SetUp();
    if (::unshare(CLONE_NEWNS) == 0) {
      (void)::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    fs::create_directories(data_dir());
    if (::mount("tmpfs", data_dir().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(data_dir().c_str(), MNT_DETACH);
  }

  void grow_tmpfs() {
    ASSERT_EQ(::mount("tmpfs", data_dir().c_str(), "tmpfs", MS_REMOUNT, "size=64m,mode=0700"), 0)
        << std::strerror(errno);
  }

  // Claude Code sessions that need more room than the tmpfs has: `files`
  // files of about 8 KB of words that do not repeat much.
  void write_bulk_sessions(int files) {
    uint64_t state = 42;
    auto word = [&] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return fmt::format("w{:x}", state >> 40);
    };
    for (int f = 0; f < files; ++f) {
      std::string lines;
      for (int m = 0; m < 8; ++m) {
        std::string text;
        for (int w = 0; w < 120; ++w) text += word() + " ";
        const char* role = m % 2 == 0 ? "user" : "assistant";
        lines += fmt::format(
            R"({{"type":"{0}","sessionId":"bulk-{1}","cwd":"/work/bulk","timestamp":"2025-03-02T10:00:{2:02}Z","message":{{"role":"{0}","content":"{3}"}}}})"
            "\n",
            role, f, m, text);
      }
      write_file(tmp_.path() / fmt::format("claude-config/projects/-work-bulk/bulk-{:03}.jsonl", f),
                 lines);
    }
  }

  bool mounted_ = false;
};

// The store refuses writes in the second source: that source records
// disk_full, the sources after it are not attempted, the tool exits 1 with
// the cause, and what was stored stays. With room again, the next scan ends
// with the store of a scan that was never interrupted.
TEST_F(DiskFullTest, FullDiskStopsTheRunAndTheNextScanCompletesIt) {
  write_bulk_sessions(60);
  ToolRun full = run_scan({"--enable", "all"});
  EXPECT_EQ(full.code, 1);
  EXPECT_EQ(full.err,
            "quorvel-scan: claude_code: the store refused its writes: database or disk is full\n");
  EXPECT_THAT(full.out, ::testing::HasSubstr(R"("scannedSources":2,)"));
  EXPECT_THAT(full.out, ::testing::HasSubstr(R"("warnings":["claude_code:scan_failed:disk_full"]})"));
  const fs::path store = data_dir() / "quorvel.db";
  {
    auto conn = base::sql::Connection::open(store.string(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(testing::dump_rows(*conn,
                                 "SELECT id, last_scan_at IS NOT NULL, last_error_code "
                                 "FROM app_sources WHERE rowid <= 6 ORDER BY rowid"),
              "codex|1|NULL\nclaude_code|1|disk_full\nantigravity|0|NULL\ncursor|0|NULL\n"
              "workbuddy|0|NULL\ndeepseek_harness|0|NULL\n");
    EXPECT_EQ(testing::dump_rows(*conn, "SELECT COUNT(*) FROM conversations WHERE source_id='codex'"),
              "2\n");
    EXPECT_EQ(testing::dump_rows(*conn, "PRAGMA integrity_check"), "ok\n");
  }

  grow_tmpfs();
  ToolRun again = run_scan({});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, ::testing::HasSubstr(R"("scannedSources":6,)"));
  EXPECT_THAT(again.out, ::testing::HasSubstr(R"("warnings":[]})"));

  const fs::path reference = tmp_.path() / "reference/quorvel.db";
  ToolRun uninterrupted = run_scan({"--db", reference.string(), "--enable", "all"});
  ASSERT_EQ(uninterrupted.code, 0) << uninterrupted.err;
  EXPECT_EQ(stored_rows(store), stored_rows(reference));
}

// A Zstandard bomb: a few kilobytes that decode to more than the 16 MiB the
// reader decodes, in messages of 1 MiB each.
std::string zstd_bomb() {
  const std::string line = R"({"type":"user","content":")" + std::string(1 << 20, 'a') + "\"}\n";
  std::string content;
  while (content.size() <= (size_t{20} << 20)) content += line;
  return testing::zstd_frame(content);
}

// The peak memory of a quorvel-scan run in MiB, from its rusage. The child
// starts as a copy of this test, whose own size bounds what that adds.
double scan_peak_mib(const std::vector<std::string>& args) {
  std::vector<std::string> owned = {(fs::path(QUORVEL_BINARY_DIR) / "bin/quorvel-scan").string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return static_cast<double>(usage.ru_maxrss) / 1024;
}

// A bomb costs the scan no more than 200 MiB over a scan that does nothing
// (whose own peak takes in what a sanitizer build adds).
TEST_F(ScanE2eTest, ZstdBombStaysSmall) {
  const std::string bomb = zstd_bomb();
  ASSERT_LT(bomb.size(), 100u * 1024);
  // Freed memory goes back at once, as without the sanitizer.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::ScopedEnv no_quarantine(
      "ASAN_OPTIONS", (std::string(asan ? asan : "") +
                       ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str());
  const double idle = scan_peak_mib({"--db", (tmp_.path() / "idle.db").string()});
  write_file(tmp_.path() / "dsh/sessions/bomb/events.zstd", bomb);
  const double peak = scan_peak_mib(
      {"--db", (tmp_.path() / "bomb.db").string(), "--enable", "deepseek_harness"});
  RecordProperty("idle_peak_mib", static_cast<int>(idle));
  RecordProperty("bomb_peak_mib", static_cast<int>(peak));
  EXPECT_LT(peak - idle, 200) << "idle " << idle << " MiB, bomb " << peak << " MiB";
}

}  // namespace
}  // namespace quorvel
