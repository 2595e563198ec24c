/*
 * Tests the mcp_config functions that add, remove and check a quorvel_handoff server entry in each
 * supported client's configuration files, and the path resolution they rely on. Most tests build
 * ClientConfigPaths under a temporary home with paths_under, place a runnable server script with
 * server_in when the check must find one, call configure_mcp, remove_mcp or is_mcp_configured, and
 * then read back file contents, modes and the backup folder. Tests that edit an entry by hand
 * through set_entry_args need configure_mcp to have written it first, because the editor indexes
 * straight into the existing entry. The RealClients tests at the end run pinned command-line
 * clients against the written files.
 */
#include "clients/mcp_config.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "file_test_util.h"
#include "test_util.h"

namespace quorvel::clients {
namespace {

namespace fs = std::filesystem;
using mcp_config::ClientConfigPaths;
using testing::make_temp_dir;
using testing::mode_of;
using testing::names_starting_with;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// The tests never create this path; configure_mcp still succeeds with it, but an entry naming it
// cannot pass is_mcp_configured, which fails once the named program is missing.
const fs::path kMcp = "/opt/quorvel/bin/quorvel-mcp";

// A context server that exists: an executable file in `dir`.
fs::path server_in(const fs::path& dir, const char* name = "quorvel-mcp") {
  // The script lands under dir/bin, and mode 0755 makes it executable, which is what the
  // configured check looks at; a different dir yields a second, independent copy.
  const fs::path server = dir / "bin" / name;
  write_file(server, "#!/bin/sh\n", 0755);
  return server;
}

// The client paths of a user whose home is `home`, with no overrides and
// the store in its default place.
ClientConfigPaths paths_under(const fs::path& home) {
  // CODEX_HOME, CLAUDE_CONFIG_DIR and CURSOR_HOME are unset so from_env falls back to paths under
  // home; these ScopedEnv guards restore the environment only on return, after from_env has read
  // it.
  ScopedEnv h("HOME", home.c_str()), codex("CODEX_HOME", nullptr), claude("CLAUDE_CONFIG_DIR", nullptr),
      cursor("CURSOR_HOME", nullptr);
  // The nullptr means no data-dir override, so the store sits in the OS default place and store_db
  // stays empty; the dereference assumes a data dir is found for the home.
  auto data = base::platform::user_data_dir_for(base::platform::current_os(), home, nullptr);
  return ClientConfigPaths::from_env(*data / "Quorvel");
}

// A parse failure is recorded against the path, and an empty json is returned so callers that
// index into it see null instead of aborting the whole test.
nlohmann::ordered_json read_json(const fs::path& p) {
  auto doc = base::json::parse_strict(read_file(p));
  EXPECT_TRUE(doc) << p;
  return doc ? *doc : nlohmann::ordered_json();
}

// A directory_iterator on a missing folder would throw, so an absent backup folder counts as zero
// backups; configure creates it only when it has something to back up.
size_t backups_in(const ClientConfigPaths& paths) {
  return fs::exists(paths.backup_dir) ? static_cast<size_t>(std::distance(
                                            fs::directory_iterator(paths.backup_dir), fs::directory_iterator()))
                                      : 0;
}

// Checks how from_env trims override variables, treats a blank one as unset, and derives every
// file from HOME or the data-dir argument.
TEST(ClientConfigPaths, ResolvesFromTheEnvironment) {
  ScopedEnv home("HOME", "/home/u");
  {
    // Values carry leading and trailing whitespace on purpose: the codex path is trimmed to
    // /data/codex, and the all-blank CURSOR_HOME falls back to HOME.
    ScopedEnv codex("CODEX_HOME", "  /data/codex \t"), claude("CLAUDE_CONFIG_DIR", "/cfg/claude"),
        cursor("CURSOR_HOME", "   ");
    auto p = ClientConfigPaths::from_env("/d");
    EXPECT_EQ(p.codex_config, "/data/codex/config.toml");
    EXPECT_EQ(p.claude_json, "/cfg/claude/.claude.json") << "where Claude Code reads it";
    EXPECT_EQ(p.claude_settings, "/cfg/claude/settings.json");
    // Antigravity files have no override variable here and always come from HOME.
    EXPECT_EQ(p.antigravity_config, "/home/u/.gemini/config/mcp_config.json");
    EXPECT_EQ(p.cursor_mcp, "/home/u/.cursor/mcp.json") << "a blank value falls back";
    EXPECT_EQ(p.cursor_permissions, "/home/u/.cursor/permissions.json");
    // Both backup_dir and store_file derive from the "/d" argument, not from the environment.
    EXPECT_EQ(p.backup_dir, "/d/mcp-backups");
    EXPECT_EQ(p.store_file, "/d/quorvel.db");
  }
  // The inner block's guards have already restored CODEX_HOME; unsetting it here checks the
  // fallback to HOME/.codex.
  ScopedEnv codex("CODEX_HOME", nullptr);
  EXPECT_EQ(ClientConfigPaths::from_env("/d").codex_config, "/home/u/.codex/config.toml");

  struct Case {
    const char* claude_config_dir;
    const char* claude_json;
  };
  // Three values for CLAUDE_CONFIG_DIR: unset, whitespace only, and padded; the first two fall
  // back to HOME, the third is trimmed and used.
  for (Case c : {Case{nullptr, "/home/u/.claude.json"}, Case{" \t", "/home/u/.claude.json"},
                 Case{"  /cfg/claude \n", "/cfg/claude/.claude.json"}}) {
    SCOPED_TRACE(c.claude_config_dir ? c.claude_config_dir : "(unset)");
    ScopedEnv claude("CLAUDE_CONFIG_DIR", c.claude_config_dir);
    EXPECT_EQ(ClientConfigPaths::from_env("/d").claude_json, c.claude_json);
  }
}

// store_db_arg gives a --db value only when the data dir differs from the one the server would
// choose by default for that OS and home.
TEST(ClientConfigPaths, StorePathOnlyWhenTheServerWouldNotFindTheStore) {
  using base::platform::Os;
  const fs::path cwd = fs::current_path();
  struct Case {
    Os os;
    std::optional<fs::path> home;
    fs::path data_dir;
    std::optional<fs::path> db;
  };
  for (const Case& c : {
           // The second case spells the default with "./", "//" and a trailing slash and still
           // needs no --db, so paths are normalised before comparing; a relative dir is made
           // absolute against the current directory; with no home every dir needs --db; on macOS
           // the default is under Library/Application Support, so .local/share needs one there.
           Case{Os::kLinux, "/home/u", "/home/u/.local/share/Quorvel", std::nullopt},
           Case{Os::kLinux, "/home/u", "/home/u/.local/./share//Quorvel/", std::nullopt},
           Case{Os::kLinux, "/home/u", "/home/u/xdg/Quorvel", "/home/u/xdg/Quorvel/quorvel.db"},
           Case{Os::kLinux, "/home/u", "/srv/q", "/srv/q/quorvel.db"},
           Case{Os::kLinux, "/home/u", "rel/q", cwd / "rel/q/quorvel.db"},
           Case{Os::kLinux, std::nullopt, "/home/u/.local/share/Quorvel", "/home/u/.local/share/Quorvel/quorvel.db"},
           Case{Os::kMacos, "/Users/u", "/Users/u/Library/Application Support/Quorvel", std::nullopt},
           Case{Os::kMacos, "/Users/u", "/Users/u/.local/share/Quorvel", "/Users/u/.local/share/Quorvel/quorvel.db"},
       }) {
    SCOPED_TRACE(c.data_dir);
    EXPECT_EQ(mcp_config::store_db_arg(c.data_dir, c.home, c.os), c.db);
  }
}

TEST(ServerEntry, AStorePathReachesEveryClientsEntryAndSnippet) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  // The default layout needs no --db, so this test forces one into both store_db and store_file.
  ASSERT_EQ(paths.store_db, std::nullopt);
  paths.store_db = paths.store_file = "/srv/q/quorvel.db";
  const fs::path server = server_in(home.path());
  // Slot 1 is a placeholder filled with each client's id below, giving e.g. ["--client", "cursor",
  // "--db", "/srv/q/quorvel.db"].
  const auto args = nlohmann::ordered_json::array({"--client", "", "--db", "/srv/q/quorvel.db"});
  for (store::SourceId client :
       {store::SourceId::kClaudeCode, store::SourceId::kAntigravity, store::SourceId::kCursor}) {
    SCOPED_TRACE(client.as_str());
    auto r = mcp_config::configure_mcp(client, server, paths);
    ASSERT_TRUE(r.configured) << r.error_code.value_or("");
    auto expected = args;
    expected[1] = client.as_str();
    EXPECT_EQ(read_json(r.config_path)["mcpServers"]["quorvel_handoff"]["args"], expected);
    // The JSON snippet is pretty-printed one array item per line, so "--db" appears on its own
    // line followed by a comma.
    EXPECT_NE(r.manual_snippet->find("\"--db\",\n"), std::string::npos) << *r.manual_snippet;
    EXPECT_TRUE(mcp_config::is_mcp_configured(client, paths));
  }
  auto codex = mcp_config::configure_mcp(store::SourceId::kCodex, kMcp, paths);
  ASSERT_TRUE(codex.configured);
  // For a config file that did not exist, configure writes exactly the manual snippet, so the --db
  // argument shows up in both.
  EXPECT_EQ(read_file(paths.codex_config), *codex.manual_snippet);
  EXPECT_NE(codex.manual_snippet->find(R"(args = ["--client", "codex", "--db", "/srv/q/quorvel.db"])"),
            std::string::npos)
      << *codex.manual_snippet;
}

TEST(ManualSnippet, ForEachClient) {
  // The codex snippet is TOML that restricts the entry to the two tools and sets timeouts and an
  // output limit for get_context_pack.
  EXPECT_EQ(mcp_config::manual_snippet(store::SourceId::kCodex, kMcp),
            "[mcp_servers.quorvel_handoff]\n"
            "command = \"/opt/quorvel/bin/quorvel-mcp\"\n"
            "args = [\"--client\", \"codex\"]\n"
            "enabled_tools = [\"find_context\", \"get_context_pack\"]\n"
            "startup_timeout_sec = 10\n"
            "tool_timeout_sec = 30\n"
            "default_tools_approval_mode = \"writes\"\n"
            "\n"
            "[mcp_servers.quorvel_handoff.tools.get_context_pack]\n"
            "output_token_limit = 40000\n");
  // JSON snippets sort keys (args, command, type) and indent by two, and unlike pretty_json's
  // output they end without a newline.
  EXPECT_EQ(mcp_config::manual_snippet(store::SourceId::kCursor, kMcp),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"quorvel_handoff\": {\n"
            "      \"args\": [\n"
            "        \"--client\",\n"
            "        \"cursor\"\n"
            "      ],\n"
            "      \"command\": \"/opt/quorvel/bin/quorvel-mcp\",\n"
            "      \"type\": \"stdio\"\n"
            "    }\n"
            "  }\n"
            "}");
  auto antigravity =
      base::json::parse_strict(mcp_config::manual_snippet(store::SourceId::kAntigravity, kMcp));
  ASSERT_TRUE(antigravity);
  // The antigravity entry omits "type", while Cursor and Claude entries carry "stdio".
  EXPECT_FALSE((*antigravity)["mcpServers"]["quorvel_handoff"].contains("type"));
  // An empty snippet is what an unsupported client gets.
  EXPECT_EQ(mcp_config::manual_snippet(store::SourceId::kWorkbuddy, kMcp), "");

  // A path with a double quote and a backslash must survive TOML escaping: parsing the snippet
  // back with toml++ must give the same string.
  const fs::path odd = "/Apps/My \"Tools\"\\bin/quorvel-mcp";
  auto doc = toml::parse(mcp_config::manual_snippet(store::SourceId::kCodex, odd));
  EXPECT_EQ(doc["mcp_servers"]["quorvel_handoff"]["command"].value<std::string>(), odd.string());
}

TEST(PrettyJson, SortsKeysAndIndentsByTwo) {
  auto doc = base::json::parse_strict(R"({"b":[1,{"z":null,"a":"é"}],"a":{},"c":[],"d":1.5})");
  ASSERT_TRUE(doc);
  // Keys are sorted at every depth whatever the input order, empty containers stay on one line,
  // non-ASCII text is kept as is, and a final newline is added.
  EXPECT_EQ(mcp_config::pretty_json(*doc),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": \"é\",\n"
            "      \"z\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": 1.5\n"
            "}\n");
}

TEST(CodexConfig, ConfigureCreatesTheFileAndBacksUpEachRewrite) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  const fs::path server = server_in(home.path());

  auto first = mcp_config::configure_mcp(store::SourceId::kCodex, server, paths);
  EXPECT_TRUE(first.configured);
  EXPECT_EQ(first.error_code, std::nullopt);
  // The file did not exist, so the first write has nothing to back up.
  EXPECT_EQ(first.backup_path, std::nullopt) << "nothing to back up";
  EXPECT_EQ(first.config_path, paths.codex_config.string());
  EXPECT_EQ(first.manual_snippet, mcp_config::manual_snippet(store::SourceId::kCodex, server));
  EXPECT_EQ(read_file(paths.codex_config),
            mcp_config::manual_snippet(store::SourceId::kCodex, server));
  // The written file is private to the user (0600), and so is the folder created for it (0700).
  EXPECT_EQ(mode_of(paths.codex_config), 0600u);
  EXPECT_EQ(mode_of(paths.codex_config.parent_path()), 0700u);

  auto second = mcp_config::configure_mcp(store::SourceId::kCodex, server, paths);
  EXPECT_TRUE(second.configured);
  ASSERT_TRUE(second.backup_path);
  EXPECT_TRUE(fs::path(*second.backup_path).filename().string().starts_with("codex-config-"));
  // A backup holds the previous text; since the entry is unchanged, it equals the rewritten file.
  EXPECT_EQ(read_file(*second.backup_path), read_file(paths.codex_config));
  EXPECT_EQ(mode_of(paths.backup_dir), 0700u);
  auto third = mcp_config::configure_mcp(store::SourceId::kCodex, server, paths);
  // Each rewrite gets its own backup name, so two rewrites leave two backups.
  EXPECT_NE(third.backup_path, second.backup_path);
  EXPECT_EQ(backups_in(paths), 2u);
  EXPECT_EQ(read_file(paths.codex_config),
            mcp_config::manual_snippet(store::SourceId::kCodex, server));
  EXPECT_TRUE(mcp_config::is_mcp_configured(store::SourceId::kCodex, paths));

  auto removed = mcp_config::remove_mcp(store::SourceId::kCodex, paths);
  EXPECT_FALSE(removed.configured);
  EXPECT_EQ(removed.error_code, std::nullopt);
  EXPECT_EQ(removed.manual_snippet, std::nullopt);
  EXPECT_TRUE(removed.backup_path);
  // Removing the only entry leaves an empty file rather than deleting it.
  EXPECT_EQ(read_file(paths.codex_config), "");
  EXPECT_FALSE(mcp_config::is_mcp_configured(store::SourceId::kCodex, paths));
}

TEST(CodexConfig, ServersOfAnotherKindRefuseConfigureButAllowRemove) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  // mcp_servers is a string, not a table, so the entry cannot be added under it.
  const std::string text = "mcp_servers = \"none\"  # mine\n";
  write_file(paths.codex_config, text, 0600);

  auto r = mcp_config::configure_mcp(store::SourceId::kCodex, kMcp, paths);
  EXPECT_FALSE(r.configured);
  // configure refuses and leaves the text byte for byte, but still returns the snippet to paste by
  // hand.
  EXPECT_EQ(r.error_code, "invalid_toml");
  EXPECT_TRUE(r.manual_snippet);
  EXPECT_EQ(read_file(paths.codex_config), text);

  // remove finds no entry of its own to drop, reports no error and writes nothing.
  auto removed = mcp_config::remove_mcp(store::SourceId::kCodex, paths);
  EXPECT_EQ(removed.error_code, std::nullopt);
  EXPECT_EQ(read_file(paths.codex_config), text);
}

TEST(ClaudeConfig, WritesBothFilesKeepingEverythingElse) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  const fs::path server = server_in(home.path());
  // Both Claude files already exist with foreign content, so configuring backs up each, which is
  // why two backups appear.
  write_file(paths.claude_json, R"({"zeta": 1, "mcpServers": {"other": {"command": "x"}}, "alpha": [true]})");
  write_file(paths.claude_settings, R"({"permissions": {"allow": ["mcp__quorvel_handoff__find_context", "Bash"]}})");

  auto r = mcp_config::configure_mcp(store::SourceId::kClaudeCode, server, paths);
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.config_path, paths.claude_json.string());
  ASSERT_TRUE(r.backup_path);
  EXPECT_TRUE(fs::path(*r.backup_path).filename().string().starts_with("claude_code-mcp-"));
  EXPECT_EQ(backups_in(paths), 2u);

  // The rewrite sorts the top-level keys and pretty-prints, keeping the other server and the
  // unrelated keys.
  EXPECT_EQ(read_file(paths.claude_json),
            "{\n"
            "  \"alpha\": [\n"
            "    true\n"
            "  ],\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n"
            "      \"command\": \"x\"\n"
            "    },\n"
            "    \"quorvel_handoff\": {\n"
            "      \"args\": [\n"
            "        \"--client\",\n"
            "        \"claude_code\"\n"
            "      ],\n"
            "      \"command\": \"" + server.string() + "\",\n"
            "      \"type\": \"stdio\"\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": 1\n"
            "}\n");
  // Existing allow entries keep their order; only the missing get_context_pack tool is appended,
  // and find_context is not duplicated.
  EXPECT_EQ(read_json(paths.claude_settings)["permissions"]["allow"],
            nlohmann::ordered_json::parse(
                R"(["mcp__quorvel_handoff__find_context", "Bash", "mcp__quorvel_handoff__get_context_pack"])"));
  EXPECT_TRUE(mcp_config::is_mcp_configured(store::SourceId::kClaudeCode, paths));
}

TEST(CursorConfig, RemoveDropsEveryEntryOfThisServerOnly) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  ASSERT_TRUE(mcp_config::configure_mcp(store::SourceId::kCursor, kMcp, paths).configured);
  auto perms = read_json(paths.cursor_permissions);
  // Adds an allowlist item of this server that configure never wrote, plus one of another server.
  perms["mcpAllowlist"].push_back("quorvel_handoff:third_tool");
  perms["mcpAllowlist"].push_back("other_server:find_context");
  write_file(paths.cursor_permissions, perms.dump(), 0600);

  auto r = mcp_config::remove_mcp(store::SourceId::kCursor, paths);
  EXPECT_FALSE(r.configured);
  EXPECT_EQ(r.error_code, std::nullopt);
  // Removal drops every "quorvel_handoff:" item, not just the two it added, and keeps other
  // servers' items.
  EXPECT_EQ(read_json(paths.cursor_permissions)["mcpAllowlist"],
            nlohmann::ordered_json::parse(R"(["other_server:find_context"])"));
  // The servers object stays, empty, rather than being deleted with the file.
  EXPECT_EQ(read_json(paths.cursor_mcp)["mcpServers"], nlohmann::ordered_json::object());
  EXPECT_FALSE(mcp_config::is_mcp_configured(store::SourceId::kCursor, paths));
}

// Removal with no files present must not create files, folders or backups.
TEST(McpConfig, RemovingWithoutFilesCreatesNothing) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  for (store::SourceId client : {store::SourceId::kCodex, store::SourceId::kClaudeCode, store::SourceId::kAntigravity, store::SourceId::kCursor}) {
    SCOPED_TRACE(client.as_str());
    auto r = mcp_config::remove_mcp(client, paths);
    EXPECT_FALSE(r.configured);
    EXPECT_EQ(r.error_code, std::nullopt);
    EXPECT_EQ(r.backup_path, std::nullopt);
  }
  // The home stays empty, so not even the backup folder was created.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

// An unsupported client gets the same inert result from configure and remove, and the check
// reports it unconfigured.
TEST(McpConfig, UnsupportedSourceTouchesNothing) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  for (auto r : {mcp_config::configure_mcp(store::SourceId::kWorkbuddy, kMcp, paths),
                 mcp_config::remove_mcp(store::SourceId::kWorkbuddy, paths)}) {
    EXPECT_EQ(r.source_id, store::SourceId::kWorkbuddy);
    EXPECT_FALSE(r.configured);
    EXPECT_EQ(r.config_path, "");
    EXPECT_EQ(r.error_code, "mcp_not_supported");
    EXPECT_EQ(r.manual_snippet, std::nullopt);
    EXPECT_EQ(r.backup_path, std::nullopt);
  }
  EXPECT_FALSE(mcp_config::is_mcp_configured(store::SourceId::kWorkbuddy, paths));
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(McpConfig, MalformedJsonIsReportedAndLeftAlone) {
  struct Case {
    store::SourceId client;
    const char* server;
    const char* permissions;
  };
  // Cases: top-level array, mcpServers not an object, truncated JSON, permissions not an object,
  // allow not an array, mcpAllowlist not an array, and antigravity's mcpServers as an array.
  for (Case c : {Case{store::SourceId::kClaudeCode, "[1, 2]", "{}"}, Case{store::SourceId::kClaudeCode, "{\"mcpServers\": 3}", "{}"},
                 Case{store::SourceId::kClaudeCode, "{", "{}"}, Case{store::SourceId::kClaudeCode, "{}", "{\"permissions\": []}"},
                 Case{store::SourceId::kClaudeCode, "{}", "{\"permissions\": {\"allow\": {}}}"},
                 Case{store::SourceId::kCursor, "{}", "{\"mcpAllowlist\": \"all\"}"},
                 Case{store::SourceId::kAntigravity, "{\"mcpServers\": []}", ""}}) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.permissions);
    auto home = make_temp_dir();
    auto paths = paths_under(home.path());
    // Selects the file configure_mcp edits for the case's client, and below the matching
    // permissions file.
    const fs::path server = c.client == store::SourceId::kCursor        ? paths.cursor_mcp
                            : c.client == store::SourceId::kAntigravity ? paths.antigravity_config
                                                                 : paths.claude_json;
    const fs::path permissions = c.client == store::SourceId::kCursor ? paths.cursor_permissions : paths.claude_settings;
    write_file(server, c.server);
    write_file(permissions, c.permissions);
    auto r = mcp_config::configure_mcp(c.client, kMcp, paths);
    EXPECT_FALSE(r.configured);
    EXPECT_EQ(r.error_code, "invalid_json");
    EXPECT_TRUE(r.manual_snippet);
    // Both files are unchanged, so the JSON shape is checked before either is written.
    EXPECT_EQ(read_file(server), c.server);
    EXPECT_EQ(read_file(permissions), c.permissions);
  }
}

// A write failing after backups were taken is reported as io_error and still returns the backup
// made.
TEST(McpConfig, FailureAfterTheBackupReportsIt) {
  auto home = make_temp_dir();
  // settings.json is absent behind a dangling link, so creating its folder
  // fails after the backups were taken.
  fs::create_directory_symlink(home.path() / "nowhere", home.path() / "link");
  ScopedEnv h("HOME", home.path().c_str()), claude("CLAUDE_CONFIG_DIR", (home.path() / "link" / "claude").c_str());
  auto paths = ClientConfigPaths::from_env(home.path() / "data");
  // .claude.json is moved outside the dangling link so that it can be read and backed up; only
  // settings.json stays behind the link.
  paths.claude_json = home.path() / ".claude.json";
  const std::string old = "{\"keep\": true}\n";
  write_file(paths.claude_json, old);

  auto r = mcp_config::configure_mcp(store::SourceId::kClaudeCode, kMcp, paths);
  EXPECT_FALSE(r.configured);
  EXPECT_EQ(r.error_code, "io_error");
  ASSERT_TRUE(r.backup_path);
  EXPECT_EQ(fs::path(*r.backup_path).parent_path(), paths.backup_dir);
  EXPECT_EQ(read_file(*r.backup_path), old);
  // The original file is left as it was: the failure does not leave a half-written configuration.
  EXPECT_EQ(read_file(paths.claude_json), old);
}

TEST(McpConfig, ClaudeEntryChecks) {
  // Verdicts: the last "--client" value decides, so the client id must follow the final one; a
  // leading stray "x" fails; type may be absent or "stdio" but not "http"; a blank command fails.
  struct Case {
    const char* entry;
    bool configured;
  };
  // "/q" stands for a context server that exists.
  for (Case c : {Case{R"({"command": "/q", "args": ["--client", "claude_code"]})", true},
                 Case{R"({"command": "/q", "args": ["--client", "claude_code"], "type": "stdio"})", true},
                 Case{R"({"command": "/q", "args": ["x", "--client", "claude_code"], "type": "stdio"})", false},
                 Case{R"({"command": "/q", "args": ["--client", "cursor", "--client", "claude_code"]})", true},
                 Case{R"({"command": "/q", "args": ["--client", "claude_code", "--client", "cursor"]})", false},
                 Case{R"({"command": "/q", "args": ["--client", "claude_code"], "type": "http"})", false},
                 Case{R"({"command": "  ", "args": ["--client", "claude_code"]})", false},
                 Case{R"({"command": "/q", "args": ["--client", "cursor"]})", false},
                 Case{R"({"command": "/q", "args": ["claude_code", "--client"]})", false}}) {
    SCOPED_TRACE(c.entry);
    auto home = make_temp_dir();
    auto paths = paths_under(home.path());
    std::string entry = c.entry;
    // Four is the length of "\"/q\"" with its quotes; entries without "/q", such as the blank
    // command, are left unchanged.
    if (auto q = entry.find("\"/q\""); q != std::string::npos) {
      entry.replace(q, 4, "\"" + server_in(home.path()).string() + "\"");
    }
    write_file(paths.claude_json, R"({"mcpServers": {"quorvel_handoff": )" + entry + "}}", 0600);
    // The settings allow both tools, so only the entry itself decides each case.
    write_file(paths.claude_settings,
               R"({"permissions": {"allow": ["mcp__quorvel_handoff__get_context_pack",
                   "mcp__quorvel_handoff__find_context"]}})",
               0600);
    EXPECT_EQ(mcp_config::is_mcp_configured(store::SourceId::kClaudeCode, paths), c.configured);
  }
}

// Every client's entry counts as configured only while it would start a
// server on this program's store; configuring again mends it.
TEST(McpConfig, ConfiguredOnlyWhileTheEntryWouldWork) {
  for (store::SourceId client : {store::SourceId::kCodex, store::SourceId::kClaudeCode, store::SourceId::kAntigravity, store::SourceId::kCursor}) {
    SCOPED_TRACE(client.as_str());
    auto home = make_temp_dir();
    // The check must fail when the server cannot run or the store moved, and a fresh configure
    // must mend it with a backup.
    const auto paths = paths_under(home.path());  // the store in its default place, no --db
    const fs::path server = server_in(home.path());
    ASSERT_TRUE(mcp_config::configure_mcp(client, server, paths).configured);
    EXPECT_TRUE(mcp_config::is_mcp_configured(client, paths));

    // The program cannot be run, then is gone (an installation removed).
    fs::permissions(server, static_cast<fs::perms>(0644));
    // Dropping execute permission alone is enough to fail the check.
    EXPECT_FALSE(mcp_config::is_mcp_configured(client, paths));
    fs::remove(server);
    EXPECT_FALSE(mcp_config::is_mcp_configured(client, paths));
    // entry_command_in yields an optional that may hold an optional; value_or flattens it so a
    // failed read compares unequal to the server path.
    EXPECT_EQ(mcp_config::entry_command_in(client, read_file(mcp_config::server_file(client, paths))).value_or(std::nullopt),
              server)
        << "still what the entry names";

    const fs::path copy = server_in(home.path() / "copy");
    const size_t backups = backups_in(paths);
    // The entry now names a copy in another folder; the rewrite takes one more backup.
    auto mended = mcp_config::configure_mcp(client, copy, paths);
    ASSERT_TRUE(mended.configured);
    EXPECT_TRUE(mended.backup_path);
    EXPECT_GT(backups_in(paths), backups);
    EXPECT_TRUE(mcp_config::is_mcp_configured(client, paths));

    // The store moved: the entry without --db names the old one.
    auto moved = paths;
    // With the store moved, the entry written without --db still names the default store and no
    // longer fits.
    moved.store_db = moved.store_file = home.path() / "moved" / "quorvel.db";
    EXPECT_FALSE(mcp_config::is_mcp_configured(client, moved));
    ASSERT_TRUE(mcp_config::configure_mcp(client, copy, moved).configured);
    EXPECT_TRUE(mcp_config::is_mcp_configured(client, moved));
    // Reconfiguring for the moved store wrote --db, which no longer fits the default layout.
    EXPECT_FALSE(mcp_config::is_mcp_configured(client, paths)) << "--db names another store";

    // The same store reached through a link is the same store.
    fs::create_directories(home.path() / "moved");
    // The link must point at an existing folder; the check then compares resolved paths and
    // accepts the linked spelling.
    fs::create_directory_symlink(home.path() / "moved", home.path() / "link");
    auto linked = paths;
    linked.store_db = linked.store_file = home.path() / "link" / "quorvel.db";
    EXPECT_TRUE(mcp_config::is_mcp_configured(client, linked));

    // --db naming the store in its default place fits that store.
    auto spelled_out = paths;
    // store_db names the default file explicitly, so the entry gets a --db that still matches the
    // layout without one.
    spelled_out.store_db = paths.store_file;
    ASSERT_TRUE(mcp_config::configure_mcp(client, copy, spelled_out).configured);
    EXPECT_TRUE(mcp_config::is_mcp_configured(client, paths));
  }
}

// Replaces the arguments of the client's entry, as a user editing the file
// by hand would; everything else stays.
void set_entry_args(store::SourceId client, const ClientConfigPaths& paths, const std::vector<std::string>& args) {
  // Rewrites the whole file: codex through toml++, the others as JSON indented by two; it assumes
  // the entry table exists.
  const fs::path file = mcp_config::server_file(client, paths);
  if (client == store::SourceId::kCodex) {
    toml::table doc = toml::parse(read_file(file));
    toml::array list;
    for (const std::string& arg : args) list.push_back(arg);
    doc["mcp_servers"]["quorvel_handoff"].as_table()->insert_or_assign("args", std::move(list));
    std::ostringstream text;
    text << doc << "\n";
    write_file(file, text.str(), 0600);
  } else {
    auto doc = read_json(file);
    doc["mcpServers"]["quorvel_handoff"]["args"] = args;
    write_file(file, doc.dump(2), 0600);
  }
}

// An entry counts only when the server would accept its arguments: one it
// refuses exits at once, whatever store it would have named.
TEST(McpConfig, ConfiguredOnlyWithArgumentsTheServerAccepts) {
  // A placeholder replaced by this program's store file in each argument that contains it,
  // including the "--db=" form.
  const std::string kStore = "{store}";  // the store file of this program
  struct Case {
    // The table holds expected verdicts: the "--db=" form, an unknown flag, a stray positional,
    // missing values, a value of 100, or a second "--client" all fail; "+4096" passes, and with
    // two --db the last names the store.
    std::vector<std::string> args;  // after "--client", the client's id
    bool configured;
  } cases[] = {
      {{"--db=" + kStore}, false},
      {{"--db", kStore, "--verbose"}, false},
      {{"x"}, false},
      {{"--db"}, false},
      {{"--default-max-chars"}, false},
      {{"--default-max-chars", "100"}, false},
      {{"--client", "workbuddy"}, false},
      {{"--client"}, false},
      {{"--default-max-chars", "+4096"}, true},
      {{"--db", "/elsewhere/quorvel.db", "--db", kStore}, true},
  };
  for (store::SourceId client : {store::SourceId::kCodex, store::SourceId::kClaudeCode,
                                 store::SourceId::kAntigravity, store::SourceId::kCursor}) {
    auto home = make_temp_dir();
    const auto paths = paths_under(home.path());  // the store in its default place, no --db
    const fs::path server = server_in(home.path());
    for (const Case& c : cases) {
      // Each list starts as configure writes it, so a case's arguments follow the client id.
      std::vector<std::string> args{"--client", std::string(client.as_str())};
      for (const std::string& arg : c.args) {
        std::string spelled = arg;
        if (auto at = spelled.find(kStore); at != std::string::npos) {
          spelled.replace(at, kStore.size(), paths.store_file.string());
        }
        args.push_back(spelled);
      }
      SCOPED_TRACE(nlohmann::json(args).dump());
      // Configuring first restores a working entry, so each case edits a fresh entry rather than
      // the previous case's.
      ASSERT_TRUE(mcp_config::configure_mcp(client, server, paths).configured);
      set_entry_args(client, paths, args);
      EXPECT_EQ(mcp_config::is_mcp_configured(client, paths), c.configured);
      auto again = mcp_config::configure_mcp(client, server, paths);
      EXPECT_TRUE(again.configured);
      EXPECT_TRUE(mcp_config::is_mcp_configured(client, paths)) << "configuring mends the entry";
    }
  }
}

TEST(McpConfig, CheckTightensTheModeOfConfiguredFiles) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  const fs::path server = server_in(home.path());
  ASSERT_TRUE(mcp_config::configure_mcp(store::SourceId::kCodex, server, paths).configured);
  ASSERT_TRUE(mcp_config::configure_mcp(store::SourceId::kClaudeCode, server, paths).configured);
  // Loosens the two Claude files and the codex file to 0644 after configuring.
  for (const fs::path& p : {paths.codex_config, paths.claude_json, paths.claude_settings}) {
    fs::permissions(p, static_cast<fs::perms>(0644));
  }
  const std::string codex_text = read_file(paths.codex_config);
  const std::string claude_text = read_file(paths.claude_json);

  EXPECT_TRUE(mcp_config::is_mcp_configured(store::SourceId::kCodex, paths));
  EXPECT_TRUE(mcp_config::is_mcp_configured(store::SourceId::kClaudeCode, paths));
  // The check itself resets the modes to 0600, while leaving the contents unchanged.
  EXPECT_EQ(mode_of(paths.codex_config), 0600u);
  EXPECT_EQ(mode_of(paths.claude_json), 0600u);
  EXPECT_EQ(mode_of(paths.claude_settings), 0600u);
  EXPECT_EQ(read_file(paths.codex_config), codex_text);
  EXPECT_EQ(read_file(paths.claude_json), claude_text);

  // A file that does not hold the entry is not this check's business.
  write_file(paths.antigravity_config, "{}", 0644);
  EXPECT_FALSE(mcp_config::is_mcp_configured(store::SourceId::kAntigravity, paths));
  // The mode is left alone because the check found no entry to own.
  EXPECT_EQ(mode_of(paths.antigravity_config), 0644u);
}

TEST(AntigravityConfig, UsesItsBackupNames) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  const fs::path server = server_in(home.path());
  // A whitespace-only file is treated as empty and configured over, though it is still backed up.
  write_file(paths.antigravity_config, "  \n");
  auto r = mcp_config::configure_mcp(store::SourceId::kAntigravity, server, paths);
  ASSERT_TRUE(r.configured);
  ASSERT_TRUE(r.backup_path);
  const std::string name = fs::path(*r.backup_path).filename().string();
  // Pins the configure backup's name length relative to the "antigravity-mcp" prefix.
  EXPECT_EQ(name.size(), std::string("antigravity-mcp").size() + 6);
  EXPECT_FALSE(read_json(paths.antigravity_config)["mcpServers"]["quorvel_handoff"].contains("type"));
  EXPECT_TRUE(mcp_config::is_mcp_configured(store::SourceId::kAntigravity, paths));

  auto removed = mcp_config::remove_mcp(store::SourceId::kAntigravity, paths);
  ASSERT_TRUE(removed.backup_path);
  // Removal backups use a separate name with "remove" after the prefix.
  EXPECT_TRUE(fs::path(*removed.backup_path).filename().string().starts_with("antigravity-mcp-remove"));
  EXPECT_FALSE(mcp_config::is_mcp_configured(store::SourceId::kAntigravity, paths));
}

size_t open_descriptors() {
  // Counts entries of /proc/self/fd; the iterator's own descriptor appears in every count, so
  // comparisons between counts still hold.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(McpConfig, ManyCyclesLeaveNoTemporaryFileOrDescriptor) {
  // Every cycle syncs several files; a memory file system keeps it quick.
  auto home = fs::is_directory("/dev/shm") ? base::TempDir::create("/dev/shm", "quorvel-test-") : Result<base::TempDir>(make_temp_dir());
  ASSERT_TRUE(home);
  auto paths = paths_under(home->path());
  write_file(paths.codex_config, "# mine\nmodel = \"o3\"\n", 0600);
  // Baseline taken after the user file exists and before any cycle.
  const size_t descriptors = open_descriptors();
  // A thousand configure/remove cycles, so a leak of even one descriptor or temporary file per
  // cycle shows up.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(mcp_config::configure_mcp(store::SourceId::kCodex, kMcp, paths).configured) << i;
    ASSERT_EQ(mcp_config::remove_mcp(store::SourceId::kCodex, paths).error_code, std::nullopt) << i;
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  // No file with the editor's temporary prefix remains in the home after the cycles.
  EXPECT_TRUE(names_starting_with(home->path(), config_edit::kTempPrefix).empty());
  // After the last removal the user's own text comes back byte for byte.
  EXPECT_EQ(read_file(paths.codex_config), "# mine\nmodel = \"o3\"\n");
}

// Real clients read what was written -------------------------------------
//
// The pinned command-line clients of tests/peers (installed by `npm ci`
// there) run with a temporary home folder and no other environment.

fs::path peer_client(const char* name) {
  // The pinned clients sit in tests/peers/node_modules/.bin, beside the test data folder.
  return fs::path(QUORVEL_TEST_DATA).parent_path() / "peers" / "node_modules" / ".bin" / name;
}

std::string shell_quoted(std::string_view arg) {
  // Wraps arg in single quotes; each embedded quote closes, escapes and reopens, so it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct ClientRun {
  // Stays -1 when popen fails or the client is ended by a signal.
  int status = -1;
  std::string output;  // standard output and error
};

ClientRun run_client(const fs::path& home, const char* client, std::initializer_list<std::string_view> args) {
  // env -i starts from an empty environment and sets only HOME, PATH and the flags that quiet
  // update and telemetry; timeout ends a hung client after 120 seconds.
  std::string cmd = "cd " + shell_quoted(home.native()) + " && exec env -i HOME=" + shell_quoted(home.native()) +
                    " PATH=/usr/local/bin:/usr/bin:/bin DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1"
                    " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 timeout 120 " +
                    shell_quoted(peer_client(client).native());
  for (std::string_view a : args) cmd += " " + shell_quoted(a);
  // Input comes from /dev/null so a prompt cannot block, and stderr is merged into the captured
  // output.
  cmd += " </dev/null 2>&1";
  ClientRun run;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  // A failed popen returns status -1 and empty output.
  if (!pipe) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  int status = ::pclose(pipe);
  // Only a normal exit yields its code; otherwise status stays -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class RealClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each RealClients test stops early with a setup hint when either pinned client is missing.
    for (const char* client : {"codex", "claude"}) {
      ASSERT_TRUE(fs::exists(peer_client(client)))
          << peer_client(client) << " is missing: run `npm ci` in tests/peers (tools/setup.sh does)";
    }
  }
};

// The `quorvel_handoff` entry of `codex mcp list --json`, or null.
nlohmann::json codex_entry(const fs::path& home) {
  // Runs "codex mcp list --json" in the temporary home and returns the matching entry.
  ClientRun run = run_client(home, "codex", {"mcp", "list", "--json"});
  EXPECT_EQ(run.status, 0) << run.output;
  // Warnings may precede the JSON document.
  size_t start = run.output.find("\n[");
  // When no line starts with "[", start is npos and start + 1 wraps to zero, so the whole output
  // is tried; parse errors give a discarded value, not an exception.
  auto list = nlohmann::json::parse(run.output.starts_with("[") ? run.output : run.output.substr(start + 1),
                                    nullptr, false);
  EXPECT_TRUE(list.is_array()) << run.output;
  // A non-array result has already been reported by the expectation above, so the entry is treated
  // as absent.
  if (!list.is_array()) return nullptr;
  for (const auto& server : list) {
    if (server.value("name", "") == "quorvel_handoff") return server;
  }
  return nullptr;
}

TEST_F(RealClients, CodexListsTheEntryAndKeepsTheUsersSettings) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  const std::string mine =
      "# my own settings\n"
      "model = \"o3\"   # keep this comment\n"
      "\n"
      "[profiles.quick]\n"
      "model = 'o4-mini'\n";
  write_file(paths.codex_config, mine, 0600);

  ASSERT_TRUE(mcp_config::configure_mcp(store::SourceId::kCodex, kMcp, paths).configured);
  // The user's text, comments included, stays as the prefix; the entry is appended after it.
  EXPECT_TRUE(read_file(paths.codex_config).starts_with(mine));
  auto entry = codex_entry(home.path());
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["transport"]["command"], kMcp.string());
  EXPECT_EQ(entry["transport"]["args"], nlohmann::json::parse(R"(["--client", "codex"])"));
  EXPECT_EQ(entry["enabled"], true);

  ASSERT_EQ(mcp_config::remove_mcp(store::SourceId::kCodex, paths).error_code, std::nullopt);
  EXPECT_TRUE(codex_entry(home.path()).is_null());
  // Removal leaves exactly the user's original text.
  EXPECT_EQ(read_file(paths.codex_config), mine);
}

TEST_F(RealClients, ClaudeCodeShowsTheEntry) {
  auto home = make_temp_dir();
  auto paths = paths_under(home.path());
  ASSERT_TRUE(mcp_config::configure_mcp(store::SourceId::kClaudeCode, kMcp, paths).configured);
  // The real client must read back command and args from the file configure wrote.
  ClientRun run = run_client(home.path(), "claude", {"mcp", "get", "quorvel_handoff"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("Command: " + kMcp.string()), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Args: --client claude_code"), std::string::npos) << run.output;

  // The client rewrites its own file meanwhile; removal still works on it.
  ASSERT_EQ(mcp_config::remove_mcp(store::SourceId::kClaudeCode, paths).error_code, std::nullopt);
  run = run_client(home.path(), "claude", {"mcp", "get", "quorvel_handoff"});
  // A nonzero exit means the client no longer finds the entry.
  EXPECT_NE(run.status, 0) << run.output;
}

}  // namespace
}  // namespace quorvel::clients
