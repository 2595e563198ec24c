#include "sources/source_scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "source_test_util.h"
#include "store_test_util.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

class ScanTest : public testing::StoreTest {
 protected:
  fs::path root() const { return dir_.path() / "root"; }

  void make(const std::vector<std::string>& files, std::string_view content = "") {
    for (const auto& f : files) write_file(root() / f, content);
  }

  Status scan_root(store::SourceId source, const ScanLimits& limits = {}) {
    return scan(db(), source, root(), report_, limits);
  }

  // The stamped files of `source`, relative to the root, sorted.
  std::vector<std::string> stamped(store::SourceId source) {
    std::vector<std::string> out;
    std::string rows = dump(fmt::format(
        "SELECT source_path FROM source_files WHERE source_id='{}'", source.as_str()));
    const std::string prefix = root().string() + "/";
    for (size_t at = 0; at < rows.size();) {
      size_t end = rows.find('\n', at);
      std::string line = rows.substr(at, end - at);
      out.push_back(line.starts_with(prefix) ? line.substr(prefix.size()) : "!" + line);
      at = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string counts() const {
    return fmt::format("added {} unchanged {} warnings [{}]", report_.added_or_updated,
                       report_.skipped_unchanged, fmt::join(report_.warnings, ", "));
  }

  // The failure of a source whose sessions folder `link` is a link; `value`
  // is the one the hint names for `variable`, if any.
  static std::string linked_sessions_folder(const fs::path& link, const char* variable,
                                            const std::string& value = "") {
    const std::string set = value.empty() ? "" : fmt::format("set {}={}, or ", variable, value);
    return link.string() + " is a symbolic link; agents' folders are read only when reached "
           "without links (" + set + "put the real folder in place of the link)";
  }

  void exec_in(const fs::path& db_path, const std::string& sql) {
    auto conn = base::sql::Connection::open(db_path.string(),
                                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value()) << conn.error().full();
    auto s = conn->exec(sql);
    ASSERT_TRUE(s.has_value()) << s.error().full();
  }

  store::ScanReport report_;
};

// Which files each source's walk takes: folders, extensions, depth limits,
// left-out folders and Cursor's transcript rule.
TEST_F(ScanTest, WalksTakeTheSourcesFiles) {
  struct Case {
    store::SourceId source;
    std::vector<std::string> files;
    std::vector<std::string> taken;
  };
  const std::vector<Case> cases = {
      {store::SourceId::kCodex,
       {"sessions/a.jsonl", "sessions/2025/01/02/b.jsonl", "sessions/c.JSONL", "sessions/d.json",
        "sessions/.jsonl", "archived_sessions/old.jsonl", "other/e.jsonl", "top.jsonl",
        "sessions/1/2/3/4/5/6/7/deep8.jsonl", "sessions/1/2/3/4/5/6/7/8/deep9.jsonl"},
       {"archived_sessions/old.jsonl", "sessions/1/2/3/4/5/6/7/deep8.jsonl",
        "sessions/2025/01/02/b.jsonl", "sessions/a.jsonl"}},
      {store::SourceId::kClaudeCode,
       {"projects/-work-app/s.jsonl", "projects/-work-app/subagents/agent.jsonl",
        "projects/subagents/x.jsonl", "projects/p/a/b/c/d/deep6.jsonl",
        "projects/p/a/b/c/d/e/deep7.jsonl", "sessions/s.jsonl"},
       {"projects/-work-app/s.jsonl", "projects/p/a/b/c/d/deep6.jsonl"}},
      {store::SourceId::kCursor,
       {"projects/shop/agent-transcripts/a.jsonl", "projects/shop/a.jsonl",
        "projects/shop/agent-transcripts/compaction/b.jsonl", "projects/shop/other/c.jsonl",
        "projects/shop/agent-transcripts/x/y/deep5.jsonl",
        "projects/shop/agent-transcripts/x/y/z/deep6.jsonl", "projects/top.jsonl"},
       {"projects/shop/agent-transcripts/a.jsonl",
        "projects/shop/agent-transcripts/x/y/deep5.jsonl"}},
      {store::SourceId::kWorkbuddy,
       {"projects/notes/wb.jsonl", "projects/notes/subagents/s.jsonl",
        "projects/notes/tool-results/t.jsonl", "projects/a/b/c/deep4.jsonl",
        "projects/a/b/c/d/deep5.jsonl"},
       {"projects/a/b/c/deep4.jsonl", "projects/notes/wb.jsonl"}},
      {store::SourceId::kDeepseekHarness,
       {"sessions/s1/events.zstd", "sessions/s1/events.jsonl", "sessions/a/b/c/deep4.zstd",
        "sessions/a/b/c/d/deep5.zstd"},
       {"sessions/a/b/c/deep4.zstd", "sessions/s1/events.zstd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.as_str());
    fs::remove_all(root());
    report_ = {};
    make(c.files);
    ASSERT_TRUE(scan_root(c.source));
    EXPECT_EQ(stamped(c.source), c.taken);
    EXPECT_EQ(counts(), "added 0 unchanged 0 warnings []");
  }
}

TEST_F(ScanTest, CursorProjectComesFromTheProjectFolder) {
  write_file(root() / "projects/shop/agent-transcripts/a.jsonl",
             R"({"role":"user","cwd":"/x/y","content":"Why is checkout slow?"})");
  ASSERT_TRUE(scan_root(store::SourceId::kCursor));
  EXPECT_EQ(dump("SELECT external_id, project_label, title FROM conversations"),
            "a|shop|Why is checkout slow?\n");
}

TEST_F(ScanTest, WalkTakesOneFileFromEachFolderInTurn) {
  make({"sessions/s1.jsonl", "sessions/s2.jsonl", "sessions/s3.jsonl",
        "archived_sessions/a1.jsonl"});
  ASSERT_TRUE(scan_root(store::SourceId::kCodex, ScanLimits{.max_read_files = 2}));
  auto taken = stamped(store::SourceId::kCodex);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], "archived_sessions/a1.jsonl");
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings [codex:file_limit_reached]");
}

// Links and hard-linked files are not read; each is named with its cause
// beside the warning. A link is known by its own entry and never followed,
// so what it points to is not asked: one the walk takes as a file is
// refused by its import, any other may lead to a folder and is a walk error
// that says it is a link, whether it points to a folder, a file, nothing or
// itself. At the depth limit, where the walk enters no folder, a link it
// does not take is no skip.
TEST_F(ScanTest, LinksAreSkippedWithAWarningAndNamed) {
  make({"sessions/real.jsonl", "elsewhere/target.jsonl", "linked_dir/inside.jsonl",
        "sessions/1/2/3/4/5/6/7/deep.jsonl"});
  fs::create_hard_link(root() / "elsewhere/target.jsonl", root() / "sessions/hardlink.jsonl");
  struct Link {
    const char* name;  // below sessions
    fs::path target;
    bool named;
  } links[] = {
      {"symlink.jsonl", root() / "sessions/real.jsonl", true},
      {"linked_dir", root() / "linked_dir", true},
      {"notes.txt", root() / "elsewhere/target.jsonl", true},
      {"dangling", root() / "nowhere", true},
      {"loop", "loop", true},
      {"1/2/3/4/5/6/7/at_the_limit", root() / "linked_dir", false},
  };
  const std::string sessions = (root() / "sessions").string();
  const std::string linked =
      " is a symbolic link; sessions reached through links are not read (put what it points to "
      "in place of the link)";
  std::vector<std::string> warnings = {"codex:skipped_file"};  // the hard link
  std::vector<std::string> lines = {
      "codex: skipped: " + sessions + "/hardlink.jsonl has more than one hard link; such files "
      "are not read (replace it with a copy of its own)"};
  for (const Link& link : links) {
    fs::create_symlink(link.target, root() / "sessions" / link.name);
    if (!link.named) continue;
    const std::string path = sessions + "/" + link.name;
    warnings.push_back(std::string_view(link.name).ends_with(".jsonl")
                           ? "codex:skipped_file"
                           : "codex:walk_error:" + path + " is a symbolic link");
    lines.push_back("codex: skipped: " + path + linked);
  }
  ASSERT_TRUE(scan_root(store::SourceId::kCodex));
  EXPECT_EQ(stamped(store::SourceId::kCodex),
            (std::vector<std::string>{"sessions/1/2/3/4/5/6/7/deep.jsonl", "sessions/real.jsonl"}));
  std::vector<std::string> told;
  for (const auto& problem : report_.problems) told.push_back(problem.line());
  for (auto* list : {&warnings, &lines, &report_.warnings, &told}) std::sort(list->begin(), list->end());
  EXPECT_EQ(report_.warnings, warnings);
  EXPECT_EQ(told, lines);
}

TEST_F(ScanTest, WalkErrorsAreWarningsAndTheWalkGoesOn) {
  make({"archived_sessions/a.jsonl", "elsewhere/s/b.jsonl"});
  write_file(root() / "sessions", "a file where a folder belongs");
  ASSERT_TRUE(scan_root(store::SourceId::kCodex));
  EXPECT_EQ(stamped(store::SourceId::kCodex),
            std::vector<std::string>{"archived_sessions/a.jsonl"});
  EXPECT_EQ(report_.warnings, std::vector<std::string>{
                                  "codex:walk_error:IO error for operation on " +
                                  (root() / "sessions").string() + ": Not a directory"});

  // A folder linked in place of a walked folder is not followed either; it
  // is said to be a link.
  report_ = {};
  fs::remove(root() / "sessions");
  fs::create_directory_symlink(root() / "elsewhere/s", root() / "sessions");
  ASSERT_TRUE(scan_root(store::SourceId::kCodex));
  EXPECT_EQ(report_.warnings, std::vector<std::string>{"codex:walk_error:" +
                                                       (root() / "sessions").string() +
                                                       " is a symbolic link"});

  // With no walked folder that can be opened, nothing can be read: the
  // source fails, with the first folder named.
  report_ = {};
  fs::remove_all(root() / "archived_sessions");
  Status scanned = scan_root(store::SourceId::kCodex);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().full(), linked_sessions_folder(root() / "sessions", "CODEX_HOME"));
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings []");
  fs::remove(root() / "sessions");
  write_file(root() / "sessions", "a file where a folder belongs");
  scanned = scan_root(store::SourceId::kCodex);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().full(), (root() / "sessions").string() + " was not read: Not a directory");
}

TEST_F(ScanTest, UnreadableFolderIsAWalkError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  make({"sessions/open/a.jsonl", "sessions/closed/b.jsonl"});
  fs::permissions(root() / "sessions/closed", fs::perms::none);
  ASSERT_TRUE(scan_root(store::SourceId::kCodex));
  fs::permissions(root() / "sessions/closed", fs::perms::owner_all);
  EXPECT_EQ(stamped(store::SourceId::kCodex), std::vector<std::string>{"sessions/open/a.jsonl"});
  EXPECT_EQ(report_.warnings, std::vector<std::string>{
                                  "codex:walk_error:IO error for operation on " +
                                  (root() / "sessions/closed").string() + ": Permission denied"});
}

TEST_F(ScanTest, RootsThatAreAbsentOrNotFolders) {
  EXPECT_TRUE(scan_root(store::SourceId::kCodex));  // absent: nothing to do
  write_file(root(), "not a folder");
  EXPECT_FALSE(scan_root(store::SourceId::kCodex));
  fs::remove(root());
  fs::create_directories(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", root());
  EXPECT_FALSE(scan_root(store::SourceId::kClaudeCode));
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings []");
}

// A root that is, or is reached through, a symbolic link fails its source
// with the link named and the variable that names the real folder; behind a
// link that leads nowhere, or to a folder without the rest of the path, the
// agent is absent.
TEST_F(ScanTest, LinkedRootsNameTheLinkAndTheVariable) {
  const fs::path real = dir_.path() / "real";
  fs::create_directories(real / "agent");
  const fs::path link = dir_.path() / "link";
  const std::string advice =
      " is a symbolic link; agents' folders are read only when reached without links (set "
      "CLAUDE_CONFIG_DIR to the real folder)";
  struct Case {
    const char* name;
    fs::path link_target;
    fs::path root;
    std::string error;  // empty: absent, a success
  } cases[] = {
      {"the root a link", real / "agent", link, link.string() + advice},
      {"a folder above a link", real, link / "agent", link.string() + advice},
      {"the rest missing behind the link", real, link / "other", ""},
      {"a link to nothing", dir_.path() / "nowhere", link / "agent", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(link);
    fs::create_directory_symlink(c.link_target, link);
    Status scanned = scan(db(), store::SourceId::kClaudeCode, c.root, report_);
    if (c.error.empty()) {
      EXPECT_TRUE(scanned) << scanned.error().full();
    } else {
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().full(), c.error);
    }
  }
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings []");
}

// The limit on reads counts only files that were not found unchanged, so a
// second scan goes on where the first stopped; the limit on visits bounds a
// scan of unchanged files.
TEST_F(ScanTest, FileLimitsLetSuccessiveScansConverge) {
  make({"sessions/1.jsonl", "sessions/2.jsonl", "sessions/3.jsonl", "sessions/4.jsonl",
        "sessions/5.jsonl"});
  const ScanLimits limits{.max_read_files = 3, .max_visited_files = 6};
  ASSERT_TRUE(scan_root(store::SourceId::kCodex, limits));
  EXPECT_EQ(stamped(store::SourceId::kCodex).size(), 3u);
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings [codex:file_limit_reached]");

  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kCodex, limits));
  EXPECT_EQ(stamped(store::SourceId::kCodex).size(), 5u);
  EXPECT_EQ(counts(), "added 0 unchanged 3 warnings []");

  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kCodex, ScanLimits{.max_visited_files = 4}));
  EXPECT_EQ(counts(), "added 0 unchanged 4 warnings [codex:file_limit_reached]");

  // Reaching the limit with nothing left over is no warning.
  make({"projects/p/1.jsonl", "projects/p/2.jsonl"});
  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kClaudeCode, ScanLimits{.max_read_files = 2}));
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings []");
}

TEST_F(ScanTest, MoreThanFiveThousandNewFilesArriveOverTwoScans) {
  for (int i = 0; i < 5100; ++i) write_file(root() / fmt::format("sessions/{:04}.jsonl", i), "");
  ASSERT_TRUE(scan_root(store::SourceId::kCodex));
  EXPECT_EQ(stamped(store::SourceId::kCodex).size(), 5000u);
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings [codex:file_limit_reached]");
  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kCodex));
  EXPECT_EQ(stamped(store::SourceId::kCodex).size(), 5100u);
  EXPECT_EQ(counts(), "added 0 unchanged 5000 warnings []");
}

TEST_F(ScanTest, ImportFailuresAreSkippedFiles) {
  make({"sessions/ok.jsonl"});
  write_file(root() / "sessions/broken.zstd", "not a zstd stream");
  fs::create_directories(root() / "sessions/folder.zstd");
  ASSERT_TRUE(scan_root(store::SourceId::kDeepseekHarness));
  EXPECT_EQ(counts(),
            "added 0 unchanged 0 warnings [deepseek_harness:skipped_file, "
            "deepseek_harness:skipped_file]");
}

// Antigravity: candidates come from the index and the `brain` folder; child
// and deleted conversations are marked deleted upstream and not read.
TEST_F(ScanTest, AntigravityIndexAndBrainFolder) {
  const fs::path index = root() / "conversation_summaries.db";
  fs::create_directories(root());
  exec_in(index,
          "CREATE TABLE conversation_summaries(conversation_id TEXT, title TEXT, preview TEXT,"
          " last_modified_time TEXT, workspace_uris TEXT, parent_conversation_id TEXT,"
          " deleted_at TEXT);"
          "INSERT INTO conversation_summaries VALUES"
          " ('main', 'Release plan', 'p', '2025-04-01 08:00:00', ' ,file:///Users/me/rocket/ x',"
          "  NULL, NULL),"
          " ('child', 'Child', '', '2025-04-01 09:00:00', '', 'main', NULL),"
          " ('gone', 'Gone', 'bye', '2025-04-01 10:00:00', '', NULL, NULL),"
          " ('..', 'Dots', 'never', '2025-04-01 10:00:00', '', NULL, NULL);");
  auto transcript = [&](const std::string& id, const std::string& text) {
    write_file(root() / "brain" / id / ".system_generated/logs/transcript.jsonl",
               R"({"type":"USER_INPUT","content":")" + text + R"(","timestamp":1743494400})");
  };
  transcript("main", "Plan the release");
  transcript("child", "child work");
  transcript("gone", "soon deleted");
  transcript("loose", "Not in the index");
  fs::create_directories(root() / "brain/empty");
  ASSERT_TRUE(scan_root(store::SourceId::kAntigravity));
  EXPECT_EQ(dump("SELECT external_id, title, project_label, upstream_deleted FROM conversations "
                 "ORDER BY external_id"),
            "gone|Gone|NULL|0\nloose|Not in the index|NULL|0\nmain|Release plan|rocket|0\n");
  EXPECT_EQ(counts(), "added 3 unchanged 0 warnings []");

  // Deleted in the index: marked at the next scan, its stamp dropped.
  exec_in(index, "UPDATE conversation_summaries SET deleted_at='2025-04-02' WHERE "
                 "conversation_id='gone'");
  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kAntigravity));
  EXPECT_EQ(dump("SELECT external_id FROM conversations WHERE upstream_deleted=1"), "gone\n");
  EXPECT_EQ(counts(), "added 0 unchanged 2 warnings []");

  // A transcript's folder that is a link is skipped and named.
  fs::rename(root() / "brain/main", dir_.path() / "main");
  fs::create_directory_symlink(dir_.path() / "main", root() / "brain/main");
  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kAntigravity));
  EXPECT_EQ(counts(), "added 0 unchanged 1 warnings [antigravity:skipped_file]");
  ASSERT_EQ(report_.problems.size(), 1u);
  EXPECT_EQ(report_.problems[0].problem.path, (root() / "brain/main").string());
  EXPECT_EQ(report_.problems[0].problem.reason, store::ScanProblem::Reason::kLinked);

  // A `brain` that is a link holds every transcript out of reach: the
  // source fails with the link named.
  fs::rename(root() / "brain", dir_.path() / "brain");
  fs::create_directory_symlink(dir_.path() / "brain", root() / "brain");
  report_ = {};
  Status scanned = scan_root(store::SourceId::kAntigravity);
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().full(), linked_sessions_folder(root() / "brain", "ANTIGRAVITY_HOME",
                                                           fs::canonical(dir_.path()).string()));
  EXPECT_EQ(counts(), "added 0 unchanged 0 warnings []");
}

// Antigravity's conversations count toward the limits as the walks' files
// do: one read counts toward the limit on reads, one found unchanged, or a
// folder without a transcript, only toward the limit on visits, which also
// bounds how much of `brain` is listed. The next scan goes on where one
// stopped.
TEST_F(ScanTest, AntigravityConversationsCountTowardTheFileLimits) {
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    write_file(root() / "brain" / id / ".system_generated/logs/transcript.jsonl",
               R"({"type":"USER_INPUT","content":"hi"})");
  }
  fs::create_directories(root() / "brain/aa");  // no transcript
  const ScanLimits reads{.max_read_files = 3};
  ASSERT_TRUE(scan_root(store::SourceId::kAntigravity, reads));
  EXPECT_EQ(counts(), "added 3 unchanged 0 warnings [antigravity:file_limit_reached]");
  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kAntigravity, reads));
  EXPECT_EQ(counts(), "added 2 unchanged 3 warnings []");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations"), "5\n");

  fs::remove(root() / "brain/aa");
  report_ = {};
  ASSERT_TRUE(scan_root(store::SourceId::kAntigravity, ScanLimits{.max_visited_files = 2}));
  EXPECT_EQ(counts(), "added 0 unchanged 2 warnings [antigravity:file_limit_reached]");
}

TEST_F(ScanTest, WorkbuddyIndexWithoutDeletedColumn) {
  fs::create_directories(root());
  exec_in(root() / "workbuddy.db",
          "CREATE TABLE sessions(id TEXT, title TEXT, custom_title TEXT);"
          "INSERT INTO sessions VALUES ('wb-1', 'Plain', ''), ('wb-2', 'Plain', 'Custom');");
  write_file(root() / "projects/notes/wb-1.jsonl",
             R"({"type":"message","sessionId":"wb-1","role":"user","content":"hello"})");
  write_file(root() / "projects/notes/wb-2.jsonl",
             R"({"type":"message","sessionId":"wb-2","role":"user","content":"hi"})");
  ASSERT_TRUE(scan_root(store::SourceId::kWorkbuddy));
  EXPECT_EQ(dump("SELECT external_id, title, upstream_deleted FROM conversations ORDER BY 1"),
            "wb-1|Plain|0\nwb-2|Custom|0\n");
}

TEST_F(ScanTest, UnusableIndexFailsTheSource) {
  const std::vector<std::pair<store::SourceId, std::string>> cases = {
      {store::SourceId::kWorkbuddy, "CREATE TABLE other(x);"},
      {store::SourceId::kWorkbuddy, "CREATE TABLE sessions(id, title, custom_title);"
                             "INSERT INTO sessions VALUES (NULL, 't', '');"},
      {store::SourceId::kAntigravity, "CREATE TABLE conversation_summaries(conversation_id);"},
  };
  for (const auto& [source, sql] : cases) {
    SCOPED_TRACE(sql);
    fs::remove_all(root());
    fs::create_directories(root());
    exec_in(root() / (source == store::SourceId::kWorkbuddy ? "workbuddy.db"
                                                     : "conversation_summaries.db"),
            sql);
    make({"projects/p/a.jsonl"});
    EXPECT_FALSE(scan_root(source));
    EXPECT_EQ(stamped(source), std::vector<std::string>{});
  }
  write_file(root() / "workbuddy.db", "not a database at all, but long enough to read");
  EXPECT_FALSE(scan_root(store::SourceId::kWorkbuddy));
}

// Hostile and oversized indexes ----------------------------------------------

// A WorkBuddy home with one session file whose id the index may name.
class IndexLimitTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    write_file(root() / "projects/notes/wb-1.jsonl",
               R"({"type":"message","sessionId":"wb-1","role":"user","content":"from the file"})");
    write_file(root() / "brain/ag-1/.system_generated/logs/transcript.jsonl",
               R"({"type":"USER_INPUT","content":"from the brain folder"})");
  }

  fs::path index_of(store::SourceId source) const {
    return root() /
           (source == store::SourceId::kWorkbuddy ? "workbuddy.db" : "conversation_summaries.db");
  }

  // The stored conversations' ids, titles and deleted flags.
  std::string stored() {
    return dump("SELECT external_id, title, upstream_deleted FROM conversations ORDER BY 1");
  }
};

// A real table whose ids are computed, slowly, on every read (the column is
// added after the rows so that writing them computes nothing).
constexpr const char* kSlowSessions =
    "CREATE TABLE sessions(n INTEGER, title TEXT, custom_title TEXT, deleted_at TEXT);"
    "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r WHERE n<40000)"
    " INSERT INTO sessions SELECT n, 'Index title', '', '2025-01-01' FROM r;"
    "ALTER TABLE sessions ADD COLUMN id TEXT GENERATED ALWAYS AS ('wb-' || n ||"
    " substr(replace(printf('%.*c', 100000 + n, 'x'), 'x', 'yz'), 1, 0)) VIRTUAL;";

// An index that is not a table of its own, or whose read runs out of time,
// fails the source; its files are still scanned, as if it did not exist.
TEST_F(IndexLimitTest, RefusedIndexLeavesTheFilesAlone) {
  struct Case {
    store::SourceId source;
    std::string sql;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {store::SourceId::kWorkbuddy,
       "CREATE VIEW sessions AS WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n+1 FROM r)"
       " SELECT 'wb-' || n AS id, 'Index title' AS title, '' AS custom_title,"
       " '2025-01-01' AS deleted_at FROM r;",
       "wb-1|from the file|0\n"},
      {store::SourceId::kWorkbuddy,
       "CREATE VIRTUAL TABLE sessions USING fts5(id, title, custom_title, deleted_at);"
       "INSERT INTO sessions VALUES ('wb-1', 'Index title', '', '2025-01-01');",
       "wb-1|from the file|0\n"},
      {store::SourceId::kWorkbuddy, kSlowSessions, "wb-1|from the file|0\n"},
      {store::SourceId::kAntigravity,
       "CREATE VIEW conversation_summaries AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL"
       " SELECT n+1 FROM r) SELECT 'ag-' || n AS conversation_id, 'Index title' AS title,"
       " '' AS preview, n AS last_modified_time, '' AS workspace_uris,"
       " NULL AS parent_conversation_id FROM r;",
       "ag-1|from the brain folder|0\n"},
      {store::SourceId::kAntigravity,
       "CREATE VIRTUAL TABLE conversation_summaries USING fts5(conversation_id, title, preview,"
       " last_modified_time, workspace_uris, parent_conversation_id);",
       "ag-1|from the brain folder|0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    exec("DELETE FROM conversations; DELETE FROM source_files;");
    fs::remove(index_of(c.source));
    exec_in(index_of(c.source), c.sql);
    report_ = {};
    const auto start = std::chrono::steady_clock::now();
    auto scanned = scan_root(c.source, ScanLimits{.index_read_time = std::chrono::milliseconds(200)});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_FALSE(scanned);
    EXPECT_EQ(stored(), c.expected);
    EXPECT_EQ(counts(), "added 1 unchanged 0 warnings []");
  }
}

// The read of a slow index ends at its ten-second bound, and the scan run
// records the source's time and error once its files are in.
TEST_F(IndexLimitTest, SlowIndexEndsWithinItsBound) {
  exec_in(index_of(store::SourceId::kWorkbuddy), kSlowSessions);
  auto paths = SourcePaths::resolve(dir_.path() / "home", [&](const char* name) {
    return std::string_view(name) == "WORKBUDDY_HOME" ? std::optional<std::string>(root())
                                                      : std::nullopt;
  });
  ASSERT_TRUE(db().set_source_enabled(store::SourceId::kWorkbuddy, true));
  const auto start = std::chrono::steady_clock::now();
  auto report = scan_local_sources(db(), paths);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report.has_value());
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":1,"addedOrUpdated":1,"skippedUnchanged":0,)"
            R"("warnings":["workbuddy:scan_failed"]})");
  EXPECT_EQ(dump("SELECT last_scan_at, last_error_code FROM app_sources WHERE id='workbuddy'"),
            std::to_string(kStart) + "|scan_failed\n");
  EXPECT_EQ(stored(), "wb-1|from the file|0\n");
}

// Past the row limit the index is dropped whole: nothing it says is used.
TEST_F(IndexLimitTest, IndexOverTheRowLimitIsNotUsed) {
  exec_in(index_of(store::SourceId::kWorkbuddy),
          "CREATE TABLE sessions(id TEXT, title TEXT, custom_title TEXT, deleted_at TEXT);"
          "INSERT INTO sessions VALUES ('wb-1', 'Index title', '', NULL), ('wb-2', '', '', NULL),"
          " ('wb-3', '', '', NULL);");
  ASSERT_TRUE(scan_root(store::SourceId::kWorkbuddy, ScanLimits{.max_index_rows = 3}));
  EXPECT_EQ(stored(), "wb-1|Index title|0\n");
  EXPECT_EQ(counts(), "added 1 unchanged 0 warnings []");

  // 1,000,001 rows, the first of which would mark the file's conversation
  // deleted: the limit warns and the file is read as if there were no index.
  exec_in(index_of(store::SourceId::kWorkbuddy),
          "DELETE FROM sessions;"
          "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM r WHERE n<1000001)"
          " INSERT INTO sessions SELECT 'wb-' || n, 'Index title', '', '2025-01-01' FROM r;");
  report_ = {};
  // Time enough to read a million rows in a sanitizer build.
  ASSERT_TRUE(scan_root(store::SourceId::kWorkbuddy,
                        ScanLimits{.index_read_time = std::chrono::minutes(2)}));
  EXPECT_EQ(stored(), "wb-1|from the file|0\n");
  EXPECT_EQ(counts(), "added 1 unchanged 0 warnings [workbuddy:index_limit_reached]");
}

TEST(WorkspaceProject, FirstNonBlankPiece) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///Users/me/app", "app"},
      {" ,file:///a/b/ ", "b"},
      {"\nfile://file:///x/y,/z/w", "y"},
      {"/plain/path other", "path"},
      {"", std::nullopt},
      {" , \n", std::nullopt},
      {"file:///", std::nullopt},
  };
  for (const auto& [uris, project] : cases) {
    EXPECT_EQ(workspace_project(uris), project) << uris;
  }
}

// The scan run -------------------------------------------------------------

class ScanRunTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    paths_ = SourcePaths::resolve(home(), [](const char*) { return std::nullopt; });
  }
  fs::path home() const { return dir_.path() / "home"; }

  void enable(store::SourceId source) { ASSERT_TRUE(db().set_source_enabled(source, true)); }

  std::string states() {
    return dump("SELECT id, enabled, last_scan_at, last_error_code FROM app_sources "
                "WHERE kind='local' ORDER BY rowid");
  }

  Result<store::ScanReport> run(const ScanLimits& limits = {}) {
    return scan_local_sources(db(), paths_, limits);
  }

  store::AppSourceInfo listed(store::SourceId source) {
    auto sources = db().list_sources_filtered();
    EXPECT_TRUE(sources.has_value());
    for (const store::AppSourceInfo& info : *sources) {
      if (info.id == source) return info;
    }
    return {};
  }

  SourcePaths paths_;
};

TEST_F(ScanRunTest, NothingEnabledChangesNothing) {
  const std::string before = states();
  auto report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":0,"addedOrUpdated":0,"skippedUnchanged":0,"warnings":[]})");
  EXPECT_EQ(states(), before);
}

TEST_F(ScanRunTest, FailedSourceIsRecordedAndTheRunGoesOn) {
  write_file(home() / ".claude", "a file where the store belongs");
  write_file(home() / ".codex/sessions/a.jsonl",
             R"({"type":"session_meta","payload":{"id":"c1"}})" "\n"
             R"({"type":"response_item","payload":{"type":"message","role":"user","content":"hi"}})");
  enable(store::SourceId::kCodex);
  enable(store::SourceId::kClaudeCode);
  enable(store::SourceId::kCursor);  // no store on disk: a success
  store::SourceRuntimeStatus earlier;
  earlier.last_scan_at = 5;
  earlier.last_error_code.emplace("old");
  ASSERT_TRUE(db().update_source_runtime_status(store::SourceId::kWorkbuddy, earlier));

  auto report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":3,"addedOrUpdated":1,"skippedUnchanged":0,)"
            R"("warnings":["claude_code:scan_failed"]})");
  // The cause the warning leaves out goes beside the report.
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_EQ(report->problems[0].line(),
            "claude_code: unsafe source path: " + (home() / ".claude").string() +
                " is a regular file");
  const std::string t = std::to_string(kStart);
  EXPECT_EQ(states(), "codex|1|" + t + "|NULL\nclaude_code|1|" + t + "|scan_failed\n" +
                          "antigravity|0|NULL|NULL\ncursor|1|" + t + "|NULL\n" +
                          "workbuddy|0|5|old\ndeepseek_harness|0|NULL|NULL\n" +
                          "grok_bot|0|NULL|NULL\ndoubao_work|0|NULL|NULL\n");

  // Repaired: the next run clears the error code.
  fs::remove(home() / ".claude");
  clock_.advance_ms(1000);
  report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":3,"addedOrUpdated":0,"skippedUnchanged":1,"warnings":[]})");
  EXPECT_EQ(dump("SELECT last_scan_at, last_error_code FROM app_sources WHERE id='claude_code'"),
            std::to_string(kStart + 1000) + "|NULL\n");
  EXPECT_TRUE(report->problems.empty());
}

// What a source's last scan could not read stays with the source, for the
// window, until its next scan: the cause of a failure, and how many files
// and folders a scan read in part skipped, with the first of them.
TEST_F(ScanRunTest, TheLastScanNoteSaysWhatWasNotRead) {
  const fs::path dotfiles = dir_.path() / "dotfiles";
  write_file(home() / ".claude/projects/p/s1.jsonl",
             R"({"type":"user","sessionId":"s1","message":{"content":"hi"}})");
  write_file(dotfiles / "q/s2.jsonl", R"({"type":"user","sessionId":"s2","message":{"content":"hi"}})");
  fs::create_directory_symlink(dotfiles / "q", home() / ".claude/projects/q");
  for (int i = 0; i < 24; ++i) {
    fs::create_symlink(dotfiles / "q/s2.jsonl", home() / fmt::format(".claude/projects/p/l{}.jsonl", i));
  }
  fs::create_directories(dotfiles / "codex-sessions");
  fs::create_directories(home() / ".codex");
  fs::create_directory_symlink(dotfiles / "codex-sessions", home() / ".codex/sessions");
  enable(store::SourceId::kCodex);
  enable(store::SourceId::kClaudeCode);

  auto report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->warnings.front(), "codex:scan_failed");
  EXPECT_EQ(report->warnings.size(), 26u);
  EXPECT_EQ(dump("SELECT external_id FROM conversations"), "s1\n");
  auto listed = db().list_sources_filtered();
  ASSERT_TRUE(listed.has_value());
  const store::AppSourceInfo& codex = (*listed)[0];
  const store::AppSourceInfo& claude = (*listed)[1];
  EXPECT_EQ(codex.last_error_code, "scan_failed");
  ASSERT_TRUE(codex.last_scan_note);
  EXPECT_EQ(codex.last_scan_note->failure,
            (store::ScanProblem{store::ScanProblem::Reason::kLinkedSessionsFolder,
                                (home() / ".codex/sessions").string(), "CODEX_HOME", ""}));
  EXPECT_EQ(codex.last_scan_note->skipped_count, 0u);
  // Read in part: no error code, a note with every skip counted.
  EXPECT_EQ(claude.last_error_code, std::nullopt);
  ASSERT_TRUE(claude.last_scan_note);
  EXPECT_EQ(claude.last_scan_note->scanned_at, kStart);
  EXPECT_FALSE(claude.last_scan_note->failure);
  EXPECT_EQ(claude.last_scan_note->skipped_count, 25u);
  ASSERT_EQ(claude.last_scan_note->skipped.size(), store::ScanNote::kNotedSkips);
  for (const store::ScanProblem& p : claude.last_scan_note->skipped) {
    EXPECT_EQ(p.reason, store::ScanProblem::Reason::kLinked) << p.path;
  }

  // Mended: the next scan clears both notes.
  fs::remove(home() / ".codex/sessions");
  fs::remove_all(home() / ".claude/projects");
  clock_.advance_ms(1000);
  report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->problems.empty());
  EXPECT_EQ(dump("SELECT last_error_code, last_scan_note FROM app_sources WHERE rowid <= 2"),
            "NULL|NULL\nNULL|NULL\n");
}

// A scan that stops at its limit on files says so in the report and in the
// source's note, whatever the agent, and the next scan goes on from there:
// every Antigravity conversation is stored over two scans. Files and
// conversations found unchanged do not count toward the limit on reads, and
// a scan that reads everything left clears the note.
TEST_F(ScanRunTest, AScanStoppedAtTheFileLimitIsNotedAndTheNextGoesOn) {
  for (int i = 0; i < 5; ++i) {
    write_file(home() / fmt::format(".gemini/antigravity/brain/c{}/.system_generated/logs/"
                                    "transcript.jsonl", i),
               R"({"type":"USER_INPUT","content":"hi"})");
  }
  enable(store::SourceId::kAntigravity);
  const ScanLimits limits{.max_read_files = 3};
  auto file_limit_reached = [&](store::SourceId source) {
    std::optional<store::ScanNote> note = listed(source).last_scan_note;
    return note && note->file_limit_reached && note->skipped_count == 0 && !note->failure;
  };

  auto report = run(limits);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":1,"addedOrUpdated":3,"skippedUnchanged":0,)"
            R"("warnings":["antigravity:file_limit_reached"]})");
  EXPECT_TRUE(report->problems.empty());
  EXPECT_EQ(listed(store::SourceId::kAntigravity).last_error_code, std::nullopt);
  EXPECT_TRUE(file_limit_reached(store::SourceId::kAntigravity));

  clock_.advance_ms(1000);
  report = run(limits);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":1,"addedOrUpdated":2,"skippedUnchanged":3,"warnings":[]})");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations"), "5\n");
  EXPECT_EQ(dump("SELECT last_scan_note FROM app_sources WHERE id='antigravity'"), "NULL\n");

  // The walks' agents alike.
  for (const char* name : {"a", "b", "c", "d"}) {
    write_file(home() / ".codex/sessions" / (std::string(name) + ".jsonl"), "");
  }
  enable(store::SourceId::kCodex);
  clock_.advance_ms(1000);
  report = run(limits);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->warnings, std::vector<std::string>{"codex:file_limit_reached"});
  EXPECT_TRUE(file_limit_reached(store::SourceId::kCodex));
  EXPECT_FALSE(listed(store::SourceId::kAntigravity).last_scan_note);
  clock_.advance_ms(1000);
  report = run(limits);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->warnings.empty());
  EXPECT_FALSE(listed(store::SourceId::kCodex).last_scan_note);
}

// A sessions folder that is a link names the value of the agent's variable
// that reaches the folder it leads to without the link, when that folder
// has the sessions folder's own name: the real folder that holds it. A link
// to a folder of another name, or to nothing, has no such value, and the
// hint says only to put the real folder in place of the link. Following
// the hint works: with the variable set to the value, the scan succeeds.
TEST_F(ScanRunTest, ALinkedSessionsFolderNamesTheValueThatReachesIt) {
  const fs::path dotfiles = dir_.path() / "dotfiles";
  const std::string session = R"({"type":"user","sessionId":"s1","message":{"content":"hi"}})";
  write_file(dotfiles / "claude/projects/p/s1.jsonl", session);
  write_file(dotfiles / "claude-projects/p/s1.jsonl", session);
  write_file(dotfiles / "codex/sessions/a.jsonl",
             R"({"type":"session_meta","payload":{"id":"c1"}})" "\n"
             R"({"type":"response_item","payload":{"type":"message","role":"user","content":"hi"}})");
  fs::create_directory_symlink(dotfiles / "claude", dotfiles / "alias");
  const std::string real_claude = fs::canonical(dotfiles / "claude").string();
  struct Case {
    const char* name;
    store::SourceId source;
    fs::path link, target;
    std::string value;
  } cases[] = {
      {"a link to a folder of the same name", store::SourceId::kClaudeCode,
       home() / ".claude/projects", dotfiles / "claude/projects", real_claude},
      {"a link reached through another link", store::SourceId::kClaudeCode,
       home() / ".claude/projects", dotfiles / "alias/projects", real_claude},
      {"Codex's sessions", store::SourceId::kCodex, home() / ".codex/sessions",
       dotfiles / "codex/sessions", fs::canonical(dotfiles / "codex").string()},
      {"a link to a folder of another name", store::SourceId::kClaudeCode,
       home() / ".claude/projects", dotfiles / "claude-projects", ""},
      {"a link to nothing", store::SourceId::kClaudeCode, home() / ".claude/projects",
       dotfiles / "gone/projects", ""},
      {"a link to a file of the same name", store::SourceId::kClaudeCode,
       home() / ".claude/projects", dotfiles / "claude/projects/p/s1.jsonl", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    exec("UPDATE app_sources SET enabled = (id = '" + std::string(c.source.as_str()) + "')");
    clock_.advance_ms(1000);
    auto report = run();
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->problems.size(), 1u);
    const std::string variable(root_variable(c.source));
    EXPECT_EQ(report->problems[0].problem,
              (store::ScanProblem{store::ScanProblem::Reason::kLinkedSessionsFolder,
                                  c.link.string(), variable, c.value}));
    const std::string fix = c.value.empty() ? "put the real folder in place of the link"
                                            : "set " + variable + "=" + c.value +
                                                  ", or put the real folder in place of the link";
    EXPECT_EQ(report->problems[0].line(),
              fmt::format("{}: {} is a symbolic link; agents' folders are read only when reached "
                          "without links ({})",
                          c.source.as_str(), c.link.string(), fix));
    if (c.value.empty()) continue;

    // Followed: the variable names the value, and the scan reads the sessions.
    paths_ = SourcePaths::resolve(home(), [&](const char* name) -> std::optional<std::string> {
      if (name == variable) return c.value;
      return std::nullopt;
    });
    clock_.advance_ms(1000);
    report = run();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->problems.empty()) << report->problems[0].line();
    EXPECT_TRUE(report->warnings.empty());
    EXPECT_EQ(dump("SELECT COUNT(*) FROM conversations WHERE source_id = '" +
                   std::string(c.source.as_str()) + "'"),
              "1\n");
    paths_ = SourcePaths::resolve(home(), [](const char*) { return std::nullopt; });
  }
}

// Another program holds the store's write lock for longer than the scan
// waits: a source with changed files fails at its first write, after one
// wait, instead of waiting again and skipping each later file; the run goes
// on with the next source, whose writes, and the statuses', no longer wait:
// the whole run waits once. Once the lock is let go, the next run stores
// everything.
TEST_F(ScanRunTest, AStoreLockedPastTheWaitFailsEachSourceAfterOneWait) {
  for (const char* id : {"s1", "s2"}) {
    write_file(home() / ".claude/projects/p" / (std::string(id) + ".jsonl"),
               fmt::format(R"({{"type":"user","sessionId":"{}","message":{{"content":"hi"}}}})", id));
  }
  write_file(home() / ".codex/sessions/a.jsonl",
             R"({"type":"session_meta","payload":{"id":"c1"}})" "\n"
             R"({"type":"response_item","payload":{"type":"message","role":"user","content":"hi"}})");
  enable(store::SourceId::kCodex);
  enable(store::SourceId::kClaudeCode);
  const auto wait = std::chrono::milliseconds(500);
  db().set_lock_wait(wait);
  int derived = 0;
  db().set_derive_hook([&](const store::IngestConversation&) { ++derived; });
  auto holder = base::sql::Connection::open((dir_.path() / "quorvel.db").string(),
                                            SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));

  const auto start = std::chrono::steady_clock::now();
  auto report = run();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report.has_value());
  // Four waits (two sources' files and statuses) would take 2 s.
  EXPECT_LT(took, 2 * wait + wait / 2);
  EXPECT_EQ(db().lock_wait(), wait) << "the run gives the connection its wait back";
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":2,"addedOrUpdated":0,"skippedUnchanged":0,)"
            R"("warnings":["codex:scan_failed","claude_code:scan_failed"]})");
  EXPECT_EQ(derived, 2) << "one file of each source, not every changed file";
  std::vector<std::string> lines;
  for (const auto& failure : report->problems) lines.push_back(failure.line());
  const std::string cause = ": another program held the store's write lock too long: database is locked";
  EXPECT_EQ(lines, (std::vector<std::string>{"codex" + cause, "claude_code" + cause}));

  ASSERT_TRUE(holder->exec("COMMIT"));
  clock_.advance_ms(1000);
  report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(base::json::dump_ordered(report->to_json()),
            R"({"scannedSources":2,"addedOrUpdated":3,"skippedUnchanged":0,"warnings":[]})");
  EXPECT_TRUE(report->problems.empty());
}

}  // namespace
}  // namespace quorvel::sources
