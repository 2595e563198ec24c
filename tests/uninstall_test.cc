// Taking out what starts a program of an installation being removed, on a
// temporary home: what is taken out and what stays, the store neither
// needed nor created, and the files that cannot be read, parsed or changed.
#include "clients/uninstall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "clients/autostart.h"
#include "file_test_util.h"
#include "base/sqlite.h"
#include "store/db.h"
#include "test_util.h"

namespace quorvel::clients {
namespace {

namespace fs = std::filesystem;
using base::platform::Os;
using store::SourceId;
using testing::make_temp_dir;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;
using uninstall::Report;

class UninstallTest : public ::testing::Test {
 protected:
  UninstallTest() {
    for (const char* program : {"quorvel-mcp", "quorvel-nmh", "quorvel-desktop"}) {
      write_file(installed(program), "#!/bin/sh\n", 0755);
      write_file(other_copy(program), "#!/bin/sh\n", 0755);
    }
    // This user's places, with no folder moved by the environment.
    ScopedEnv h("HOME", home().c_str()), config("XDG_CONFIG_HOME", nullptr), codex("CODEX_HOME", nullptr),
        claude("CLAUDE_CONFIG_DIR", nullptr), cursor("CURSOR_HOME", nullptr);
    places_ = uninstall::Places::from_env(data());
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path data() const { return home() / ".local" / "share" / "Quorvel"; }
  fs::path prefix() const { return tmp_.path() / "my prefix"; }
  fs::path installed(const char* program) const { return prefix() / "bin" / program; }
  fs::path other_copy(const char* program) const { return tmp_.path() / "build" / "bin" / program; }
  const mcp_config::ClientConfigPaths& paths() const { return places_.clients; }

  void configure(SourceId client, const fs::path& server) {
    auto r = mcp_config::configure_mcp(client, server, paths());
    ASSERT_TRUE(r.configured) << client.as_str() << ": " << r.error_code.value_or("");
  }
  fs::path manifest_of(std::string_view browser) const {
    auto dir = std::find_if(places_.browsers.begin(), places_.browsers.end(),
                            [&](const auto& d) { return d.browser == browser; });
    return native_messaging::manifest_path(*dir);
  }
  void register_host(std::string_view browser, const fs::path& host) {
    write_file(manifest_of(browser), *native_messaging::build_native_host_manifest(host, {std::string(32, 'a')}),
               0600);
  }
  void start_at_login(const fs::path& desktop) {
    write_file(*places_.autostart_file, *autostart::desktop_entry(desktop), 0600);
  }
  // A store with start at login on and the given agents' entries recorded.
  void make_store(const std::vector<SourceId>& configured) {
    auto db = store::QuorvelDb::open_read_write(paths().store_file);
    ASSERT_TRUE(db) << db.error().full();
    store::DesktopSettings settings;
    settings.autostart = true;
    settings.default_max_chars = 4096;
    ASSERT_TRUE(db->save_settings(settings));
    for (SourceId client : configured) {
      store::SourceRuntimeStatus status;
      status.mcp_configured = true;
      ASSERT_TRUE(db->update_source_runtime_status(client, status));
    }
  }

  Report take_out() { return uninstall::take_out_within(places_, prefix()); }

  // Every file below `dir`, with its path relative to it.
  static std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      out.insert(fs::relative(entry.path(), dir).string());
    }
    return out;
  }
  static std::vector<std::string> whats(const Report& report) {
    std::vector<std::string> out;
    for (const auto& t : report.taken_out) out.push_back(t.what);
    return out;
  }

  base::TempDir tmp_ = make_temp_dir();
  uninstall::Places places_;
};

TEST_F(UninstallTest, TakesOutWhatStartsAProgramInTheFolderAndRecordsItInTheStore) {
  configure(SourceId::kCodex, installed("quorvel-mcp"));
  configure(SourceId::kClaudeCode, installed("quorvel-mcp"));
  configure(SourceId::kAntigravity, other_copy("quorvel-mcp"));
  configure(SourceId::kCursor, other_copy("quorvel-mcp"));
  register_host("Chromium", installed("quorvel-nmh"));
  register_host("Google Chrome", other_copy("quorvel-nmh"));
  start_at_login(installed("quorvel-desktop"));
  make_store({SourceId::kCodex, SourceId::kClaudeCode, SourceId::kCursor});
  const std::string claude_before = read_file(paths().claude_json);
  const std::string settings_before = read_file(paths().claude_settings);
  const std::string manifest_before = read_file(manifest_of("Chromium"));
  const std::string cursor_before = read_file(paths().cursor_mcp);
  const std::string antigravity_before = read_file(paths().antigravity_config);
  const auto backups_before = files_below(paths().backup_dir);

  Report report = take_out();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(report.store_note, std::nullopt);
  EXPECT_EQ(whats(report),
            (std::vector<std::string>{"the quorvel_handoff entry of codex", "the quorvel_handoff entry of claude_code",
                                      "the Chromium host manifest", "the start-at-login entry"}));

  // Every copy kept is reported, with the file it copies.
  std::set<std::string> reported;
  for (const auto& taken : report.taken_out) {
    for (const auto& copy : taken.copies) {
      EXPECT_EQ(copy.backup.parent_path(), paths().backup_dir);
      reported.insert(copy.backup.filename().string());
    }
  }
  const auto& claude = report.taken_out[1];
  ASSERT_EQ(claude.copies.size(), 2u) << "the server file and the permissions file";
  EXPECT_EQ(claude.copies[0].file, paths().claude_json);
  EXPECT_EQ(read_file(claude.copies[0].backup), claude_before);
  EXPECT_EQ(claude.copies[1].file, paths().claude_settings);
  EXPECT_EQ(read_file(claude.copies[1].backup), settings_before);
  ASSERT_EQ(report.taken_out[2].copies.size(), 1u);
  EXPECT_EQ(read_file(report.taken_out[2].copies[0].backup), manifest_before);
  EXPECT_TRUE(report.taken_out[3].copies.empty()) << "start at login is switched off without a copy";
  std::set<std::string> written;
  for (const auto& name : files_below(paths().backup_dir)) {
    if (!backups_before.contains(name)) written.insert(name);
  }
  EXPECT_EQ(written, reported) << "no backup goes unreported";

  // Taken out: nothing names the prefix any more.
  for (const fs::path& file : {paths().codex_config, paths().claude_json, paths().claude_settings}) {
    EXPECT_EQ(read_file(file).find("quorvel_handoff"), std::string::npos) << file;
  }
  EXPECT_FALSE(fs::exists(manifest_of("Chromium")));
  EXPECT_FALSE(fs::exists(*places_.autostart_file));
  // Another copy's entries stay as they were.
  EXPECT_EQ(read_file(paths().cursor_mcp), cursor_before);
  EXPECT_EQ(read_file(paths().antigravity_config), antigravity_before);
  EXPECT_TRUE(fs::exists(manifest_of("Google Chrome")));

  auto db = store::QuorvelDb::open_read_write(paths().store_file);
  ASSERT_TRUE(db);
  auto settings = db->get_settings();
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->autostart);
  EXPECT_EQ(settings->default_max_chars, 4096u) << "the other settings as they were";
  auto sources = db->list_sources_filtered();
  ASSERT_TRUE(sources);
  EXPECT_FALSE((*sources)[SourceId(SourceId::kCodex).position()].mcp_configured);
  EXPECT_FALSE((*sources)[SourceId(SourceId::kClaudeCode).position()].mcp_configured);
  EXPECT_TRUE((*sources)[SourceId(SourceId::kCursor).position()].mcp_configured) << "another copy's entry";

  EXPECT_TRUE(whats(take_out()).empty()) << "a second run finds nothing";
}

TEST_F(UninstallTest, WithoutADataFolderNothingIsCreatedButTheCopiesItKeeps) {
  // Only the start-at-login entry: it is taken out without a copy, so
  // nothing at all is created.
  start_at_login(installed("quorvel-desktop"));
  Report report = take_out();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(whats(report), std::vector<std::string>{"the start-at-login entry"});
  EXPECT_EQ(report.store_note, std::nullopt) << "no store is no failure";
  EXPECT_FALSE(fs::exists(data()));

  // Entries whose files are copied first: the copies alone are written.
  configure(SourceId::kClaudeCode, installed("quorvel-mcp"));
  register_host("Chromium", installed("quorvel-nmh"));
  fs::remove_all(data());
  report = take_out();
  EXPECT_TRUE(report.complete());
  std::set<std::string> copies;
  for (const auto& taken : report.taken_out) {
    for (const auto& copy : taken.copies) copies.insert("mcp-backups/" + copy.backup.filename().string());
  }
  copies.insert("mcp-backups");
  EXPECT_EQ(files_below(data()), copies) << "no store, no log files";
}

TEST_F(UninstallTest, AStoreThatCannotBeOpenedStopsNothing) {
  configure(SourceId::kClaudeCode, installed("quorvel-mcp"));
  register_host("Chromium", installed("quorvel-nmh"));
  fs::create_directories(paths().store_file);  // a folder where the store should be

  // Nothing needs the store for the agents' entries and the manifests.
  Report report = take_out();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(whats(report),
            (std::vector<std::string>{"the quorvel_handoff entry of claude_code", "the Chromium host manifest"}));
  EXPECT_EQ(report.store_note, std::nullopt);

  // The start-at-login entry is taken out directly, and the store noted.
  start_at_login(installed("quorvel-desktop"));
  report = take_out();
  EXPECT_TRUE(report.complete());
  EXPECT_EQ(whats(report), std::vector<std::string>{"the start-at-login entry"});
  EXPECT_FALSE(fs::exists(*places_.autostart_file));
  ASSERT_TRUE(report.store_note);
  EXPECT_NE(report.store_note->find(paths().store_file.string()), std::string::npos) << *report.store_note;
  EXPECT_NE(report.store_note->find("is a folder"), std::string::npos) << *report.store_note;
  EXPECT_TRUE(fs::is_empty(paths().store_file));
  EXPECT_FALSE(fs::exists(paths().store_file.string() + "-wal"));
}

// A file at the store's path that is not a current store, an empty one or
// one of an older version, is neither filled in nor upgraded: everything is
// taken out all the same, the start-at-login entry directly, and the store
// is noted as one whose settings may still show start at login on.
TEST_F(UninstallTest, AFileThatIsNotACurrentStoreIsLeftAsItWas) {
  const fs::path& store_file = paths().store_file;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::function<void()> check;
  } cases[] = {
      {"an empty file", [&] { write_file(store_file, "", 0600); },
       [&] {
         EXPECT_EQ(fs::file_size(store_file), 0u);
         for (const char* side : {"-wal", "-shm", "-journal", store::kTurnFileSuffix}) {
           EXPECT_FALSE(fs::exists(store_file.string() + side)) << side;
         }
       }},
      {"a store of an older version",
       [&] {
         make_store({});
         auto conn = base::sql::Connection::open(store_file.string(), SQLITE_OPEN_READWRITE);
         ASSERT_TRUE(conn && conn->exec("DROP INDEX idx_conv_live_source"));  // from before it
       },
       [&] {
         auto conn = base::sql::Connection::open(store_file.string(), SQLITE_OPEN_READONLY);
         ASSERT_TRUE(conn);
         EXPECT_EQ(conn->query_i64("SELECT count(*) FROM sqlite_schema WHERE name = 'idx_conv_live_source'"), 0)
             << "not upgraded";
         EXPECT_EQ(conn->query_i64("SELECT value_json = 'true' FROM settings WHERE key = 'autostart'"), 1)
             << "nothing recorded";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    configure(SourceId::kClaudeCode, installed("quorvel-mcp"));
    start_at_login(installed("quorvel-desktop"));
    c.make();
    Report report = take_out();
    EXPECT_TRUE(report.complete());
    EXPECT_EQ(whats(report), (std::vector<std::string>{"the quorvel_handoff entry of claude_code",
                                                       "the start-at-login entry"}));
    EXPECT_FALSE(fs::exists(*places_.autostart_file));
    ASSERT_TRUE(report.store_note);
    EXPECT_EQ(*report.store_note, "the store " + store_file.string() +
                                      " could not record that start at login is off (not a current Quorvel store: " +
                                      store_file.string() +
                                      " is left as it was: it is empty or of an older version, and nothing is "
                                      "created or upgraded here), so its settings may still show it on");
    c.check();
  }
}

// Each file that cannot be read, parsed or changed safely is named with the
// file to mend by hand, the others are taken out, and none of those named
// is changed. A file reached through links is read through them only to
// look: one holding nothing of the prefix is no failure.
TEST_F(UninstallTest, FilesThatCannotBeReadOrParsedAreNamedAndLeftAsTheyWere) {
  const fs::path dotfiles = home() / "dotfiles";
  configure(SourceId::kCodex, installed("quorvel-mcp"));
  configure(SourceId::kClaudeCode, installed("quorvel-mcp"));
  configure(SourceId::kCursor, installed("quorvel-mcp"));
  configure(SourceId::kAntigravity, other_copy("quorvel-mcp"));
  register_host("Chromium", installed("quorvel-nmh"));
  register_host("Brave", installed("quorvel-nmh"));
  start_at_login(installed("quorvel-desktop"));

  // Claude Code's file and the start-at-login entry moved into a dotfiles
  // folder and linked; Antigravity's the same, naming another copy.
  auto move_and_link = [&](const fs::path& file, const char* name) {
    fs::create_directories(dotfiles);
    fs::rename(file, dotfiles / name);
    fs::create_symlink(dotfiles / name, file);
  };
  move_and_link(paths().claude_json, "claude.json");
  move_and_link(*places_.autostart_file, "autostart.desktop");
  move_and_link(paths().antigravity_config, "antigravity.json");
  // Cursor's file with a trailing comma, Brave's manifest with a second name.
  std::string cursor = read_file(paths().cursor_mcp);
  cursor.insert(cursor.rfind('}'), ",");
  write_file(paths().cursor_mcp, cursor, 0600);
  fs::create_hard_link(manifest_of("Brave"), dotfiles / "brave.json");

  std::map<fs::path, std::string> before;
  for (const fs::path& file : {dotfiles / "claude.json", dotfiles / "autostart.desktop", paths().cursor_mcp,
                               paths().cursor_permissions, manifest_of("Brave")}) {
    before[file] = read_file(file);
  }

  Report report = take_out();
  EXPECT_FALSE(report.complete());
  EXPECT_EQ(whats(report),
            (std::vector<std::string>{"the quorvel_handoff entry of codex", "the Chromium host manifest"}))
      << "the rest is taken out all the same";
  struct Named {
    fs::path file;
    std::vector<std::string> says;
  };
  const std::string in_prefix = "a program in " + prefix().string();
  const std::vector<Named> expected = {
      {paths().claude_json,
       {paths().claude_json.string() + " is a symbolic link to " + (dotfiles / "claude.json").string(),
        "take the quorvel_handoff entry of claude_code out of " + (dotfiles / "claude.json").string() +
            " and its permissions out of " + paths().claude_settings.string() + " by hand"}},
      {paths().cursor_mcp,
       {"does not parse: invalid_json", "if it holds the quorvel_handoff entry of cursor starting " + in_prefix,
        "out of " + paths().cursor_mcp.string() + " and its permissions out of " +
            paths().cursor_permissions.string()}},
      {manifest_of("Brave"), {"has 2 hard links", "remove " + manifest_of("Brave").string() + " by hand"}},
      {*places_.autostart_file,
       {"is a symbolic link to", "remove " + places_.autostart_file->string() + " and " +
                                     (dotfiles / "autostart.desktop").string() + " by hand"}},
  };
  ASSERT_EQ(report.left.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(report.left[i].text);
    EXPECT_EQ(report.left[i].file, expected[i].file);
    for (const auto& part : expected[i].says) EXPECT_NE(report.left[i].text.find(part), std::string::npos) << part;
    EXPECT_TRUE(report.left[i].copies.empty()) << "nothing copied of files left before writing";
  }
  for (const auto& [file, text] : before) EXPECT_EQ(read_file(file), text) << file;
  EXPECT_TRUE(fs::is_symlink(paths().claude_json));
  EXPECT_TRUE(fs::is_symlink(*places_.autostart_file));
}

// Claude Code's two files change together: when the permissions file, or
// the folder for the copies, is at fault, that is the file named, and the
// server file is left as it was.
TEST_F(UninstallTest, APairIsLeftWholeAndTheFileAtFaultNamed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> spoil;
    fs::path at_fault;
    std::string says;
  };
  const fs::path settings = paths().claude_settings;
  const std::vector<Case> cases = {
      {"the permissions are not JSON", [&](const fs::path&) { write_file(settings, "{\"permissions\": ", 0600); },
       settings, " does not parse: invalid_json"},
      {"the permissions' folder is a link",
       [&](const fs::path& h) {
         fs::rename(h / ".claude", h / "claude-elsewhere");
         fs::create_directory_symlink(h / "claude-elsewhere", h / ".claude");
       },
       settings, " could not be read: " + (home() / ".claude").string() + " is a symbolic link"},
      {"the folder for the copies is a file",
       [&](const fs::path&) {
         fs::remove_all(paths().backup_dir);
         write_file(paths().backup_dir, "", 0600);
       },
       paths().backup_dir, " could not be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    configure(SourceId::kClaudeCode, installed("quorvel-mcp"));
    c.spoil(home());
    const std::string server_before = read_file(paths().claude_json);

    Report report = take_out();
    ASSERT_EQ(report.left.size(), 1u);
    const auto& left = report.left[0];
    EXPECT_EQ(left.file, paths().claude_json);
    EXPECT_TRUE(left.text.starts_with(c.at_fault.string() + c.says)) << left.text;
    EXPECT_NE(left.text.find("take the quorvel_handoff entry of claude_code out of " + paths().claude_json.string()),
              std::string::npos)
        << left.text;
    EXPECT_EQ(read_file(paths().claude_json), server_before);
  }
}

}  // namespace
}  // namespace quorvel::clients
