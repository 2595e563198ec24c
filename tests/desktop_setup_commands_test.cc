// The bootstrap state and the client-setup commands, on a temporary home:
// the source refresh, the extension's 24-hour rule, MCP entries written
// before the store is taken, browser registration and the settings command
// with its autostart file.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "clients/autostart.h"
#include "desktop_test_util.h"
#include "file_test_util.h"
#include "setup_commands.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::write_file;

// Answers "installed" for the bundle identifiers named; counts every ask.
class FakePlatform final : public DesktopPlatform {
 public:
  // asks points at a counter owned by the fixture; installed names are matched against the first
  // bundle id.
  FakePlatform(std::set<std::string> installed, int* asks) : installed_(std::move(installed)), asks_(asks) {}
  bool app_installed(const AppIdentity& app) override {
    // Counted before answering, so the total gives the number of probes whatever the answer.
    ++*asks_;
    return installed_.contains(std::string(app.bundle_ids.front()));
  }
  bool open_app(const AppIdentity&) override { return false; }
  bool open_url(std::string_view) override { return false; }
  bool copy_to_clipboard(std::string_view) override { return false; }

 private:
  std::set<std::string> installed_;
  int* asks_;
};

// A fixed clock reading in milliseconds. The heartbeat cases add or subtract 86'400'000, which is
// 24 hours.
constexpr int64_t kNow = 1'700'000'000'000;

// A status with only mcp_configured set, for seeding a source's stored flag.
store::SourceRuntimeStatus mcp_flag(bool configured) {
  store::SourceRuntimeStatus status;
  status.mcp_configured = configured;
  return status;
}

// max_chars defaults to 12000 unless a test passes another value.
store::DesktopSettings settings_with(bool autostart, uint64_t max_chars = 12000) {
  store::DesktopSettings settings;
  settings.autostart = autostart;
  settings.default_max_chars = max_chars;
  return settings;
}
// 32 copies of 'a', which registration accepts; 32 copies of 'q' are refused further down.
const std::string kExtensionId(32, 'a');

class SetupCommandsTest : public ::testing::Test {
 protected:
  SetupCommandsTest() { start(); }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path db_path() const { return tmp_.path() / "data" / "quorvel.db"; }

  // The same client files are given to AppState, so a test can read what the commands wrote.
  clients::mcp_config::ClientConfigPaths client_paths() const {
    return {
        .codex_config = home() / ".codex" / "config.toml",
        .claude_json = home() / ".claude.json",
        .claude_settings = home() / ".claude" / "settings.json",
        .antigravity_config = home() / ".gemini" / "config" / "mcp_config.json",
        .cursor_mcp = home() / ".cursor" / "mcp.json",
        .cursor_permissions = home() / ".cursor" / "permissions.json",
        .backup_dir = tmp_.path() / "data" / "mcp-backups",
        .store_db = std::nullopt,
        .store_file = db_path(),
    };
  }

  // A fresh application state; the companion programs are looked up beside
  // an executable in `bin()`, as start-up does, here quorvel-invoke's.
  void start(std::set<std::string> installed = {},
             std::chrono::milliseconds lock_wait = store::kDefaultLockWait) {
    // The old state is destroyed first, so its connection is closed before a new one opens the
    // same file.
    state_.reset();
    auto db = store::QuorvelDb::open_read_write(db_path(), lock_wait);
    ASSERT_TRUE(db) << db.error().full();
    // With the manual clock, a recorded heartbeat is stamped at kNow.
    db->set_clock(clock_);
    AppPaths paths;
    paths.data_dir = tmp_.path() / "data";
    paths.client_config_paths = client_paths();
    const fs::path exe = bin() / "quorvel-invoke";
    // sibling_binary falls back to the bare program name when nothing is beside the executable, as
    // BootstrapJsonIsWhatThePageReads shows.
    paths.mcp_binary = sibling_binary(exe, "quorvel-mcp");
    paths.nmh_binary = sibling_binary(exe, "quorvel-nmh");
    paths.desktop_binary = sibling_binary(exe, "quorvel-desktop");
    state_ = std::make_unique<AppState>(std::move(*db), std::move(paths),
                                        std::make_unique<FakePlatform>(std::move(installed), &asks_));
  }

  // The companion programs are looked up only in start, so the state is rebuilt after they are
  // written.
  void install_companions() {
    write_file(bin() / "quorvel-mcp", "#!/bin/sh\n", 0755);
    write_file(bin() / "quorvel-nmh", "#!/bin/sh\n", 0755);
    start();
  }

  void break_store() { testing::break_store(*state_); }

  // The sources as a second connection sees them.
  std::vector<store::AppSourceInfo> stored_sources() {
    auto db = store::QuorvelDb::open_read_write(db_path());
    EXPECT_TRUE(db) << db.error().full();
    auto list = db->list_sources_filtered();
    EXPECT_TRUE(list) << list.error().full();
    return list.value_or(std::vector<store::AppSourceInfo>{});
  }
  store::AppSourceInfo stored(store::SourceId source) {
    // at() is bounds-checked, so an empty list from a failed read throws rather than indexing past
    // the end.
    return stored_sources().at(source.position());
  }

  void update_status(store::SourceId source, const store::SourceRuntimeStatus& status) {
    auto db = state_->db();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->update_source_runtime_status(source, status));
  }

  base::TempDir tmp_ = testing::make_temp_dir();
  // Members are initialised in declaration order, so tmp_ exists before home() is used here.
  ScopedEnv home_env_{"HOME", home().c_str()};
  // Clears XDG_CONFIG_HOME, so config paths follow HOME. The autostart test checks that the file
  // lies under home().
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", nullptr};
  base::ManualClock clock_{kNow};
  int asks_ = 0;
  // Declared last, so it is destroyed first, before clock_ and asks_, which its store and platform
  // refer to.
  std::unique_ptr<AppState> state_;
};

// Bootstrap ----------------------------------------------------------------

TEST_F(SetupCommandsTest, BootstrapRefreshesInstallAndMcpStateOnly) {
  install_companions();
  // Restarting keeps the companions written above and makes codex's bundle id answer installed.
  start({"com.openai.codex"});
  store::SourceRuntimeStatus scanned;
  // The scan time and error seeded here must pass through the bootstrap refresh unchanged.
  scanned.last_scan_at = 4242;
  scanned.last_error_code = std::optional<std::string>("boom");
  update_status(store::SourceId::kCursor, scanned);
  update_status(store::SourceId::kWorkbuddy, mcp_flag(true));
  ASSERT_TRUE(configure_source_mcp(*state_, "codex"));
  write_file(client_paths().cursor_mcp, "{}");  // not configured

  auto boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot) << boot.error();
  ASSERT_EQ(boot->sources.size(), store::SourceId::kCount);
  // Eight probes, one for each local source; cloud sources are never probed.
  EXPECT_EQ(asks_, 8) << "only the local sources are probed";
  for (const auto& s : boot->sources) {
    SCOPED_TRACE(s.id.as_str());
    EXPECT_EQ(s.install_detected, s.id.is_cloud() || s.id == store::SourceId::kCodex);
    const bool configured = s.id == store::SourceId::kCodex || s.id == store::SourceId::kWorkbuddy;
    EXPECT_EQ(s.mcp_configured, configured) << "the other sources' MCP flag is left as stored";
  }
  const store::AppSourceInfo& cursor = boot->sources[store::SourceId::kCursor];
  EXPECT_EQ(cursor.last_scan_at, 4242);
  EXPECT_EQ(cursor.last_error_code, "boom");
  // A fresh store answers with the default settings.
  EXPECT_EQ(boot->settings, store::DesktopSettings{});
  EXPECT_EQ(boot->mcp_binary_path, (bin() / "quorvel-mcp").string());
  EXPECT_EQ(boot->extension_status.nmh_binary_path, (bin() / "quorvel-nmh").string());
}

TEST_F(SetupCommandsTest, BootstrapJsonIsWhatThePageReads) {
  auto boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot) << boot.error();
  nlohmann::ordered_json j = boot->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The key order is checked as well as the key names.
  EXPECT_EQ(keys, (std::vector<std::string>{"sources", "settings", "mcpBinaryPath", "extensionStatus"}));
  EXPECT_EQ(j["sources"].size(), 12u);
  EXPECT_EQ(j["sources"][0]["id"], "codex");
  EXPECT_EQ(j["settings"]["locale"], "zh-CN");
  // Nothing was installed beside bin(), so both paths are bare program names.
  EXPECT_EQ(j["mcpBinaryPath"], "quorvel-mcp") << "bare name when nothing is beside the executable";
  const nlohmann::ordered_json& ext = j["extensionStatus"];
  EXPECT_EQ(ext["hostName"], "com.quorvel.desktop");
  EXPECT_EQ(ext["nmhBinaryPath"], "quorvel-nmh");
  EXPECT_TRUE(ext["extensionId"].is_null());
  EXPECT_TRUE(ext["lastHeartbeatAt"].is_null());
  EXPECT_EQ(ext["connectedRecently"], false);
  EXPECT_EQ(ext["browsers"].size(), 5u);
}

TEST_F(SetupCommandsTest, BootstrapOnABrokenStoreFails) {
  break_store();
  // The bootstrap fails before probing anything.
  EXPECT_EQ(get_bootstrap_state(*state_), std::unexpected(std::string("db_lock_poisoned")));
  EXPECT_EQ(asks_, 0) << "nothing is probed without the store";
}

// Another program holds the write lock past the state's wait while the MCP
// entries of the four agents are gone from their files: the bootstrap waits
// for the lock once, not once for each changed value, and answers with the
// sources as stored; the next one, with the store free, refreshes them.
TEST_F(SetupCommandsTest, BootstrapBehindAWriteLockAnswersWithTheStoredStatus) {
  constexpr auto kWait = std::chrono::milliseconds(500);
  start({}, kWait);
  // A first bootstrap on a free store, so later timings do not include set-up.
  ASSERT_TRUE(get_bootstrap_state(*state_));
  const store::SourceId agents[] = {store::SourceId::kCodex, store::SourceId::kClaudeCode,
                                    store::SourceId::kAntigravity, store::SourceId::kCursor};
  for (store::SourceId agent : agents) update_status(agent, mcp_flag(true));
  auto holder = store::QuorvelDb::open_read_write(db_path());
  ASSERT_TRUE(holder) << holder.error().full();
  // BEGIN IMMEDIATE takes the write lock on a second connection and holds it until the COMMIT
  // below.
  ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE"));

  const auto start = std::chrono::steady_clock::now();
  auto boot = get_bootstrap_state(*state_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(boot) << boot.error();
  // At least one full wait and less than two: the bootstrap waited for the lock once.
  EXPECT_GE(took, kWait);
  EXPECT_LT(took, 2 * kWait);
  // The refresh could not be written, so the stored true flags are returned even though no agent
  // file exists.
  for (store::SourceId agent : agents) EXPECT_TRUE(boot->sources[agent.position()].mcp_configured) << agent.as_str();

  ASSERT_TRUE(holder->conn().exec("COMMIT"));
  boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot) << boot.error();
  // With the lock free, the missing entries are recorded as not configured.
  for (store::SourceId agent : agents) EXPECT_FALSE(boot->sources[agent.position()].mcp_configured) << agent.as_str();
}

// The extension's 24-hour rule -----------------------------------------------

TEST(HeartbeatTest, RecentMeansLessThanTwentyFourHoursOld) {
  struct Case {
    std::optional<int64_t> heartbeat;
    int64_t now;
    bool recent;
  };
  const Case cases[] = {
      {std::nullopt, kNow, false},
      {kNow - 86'399'999, kNow, true},
      {kNow - 86'400'000, kNow, false},
      {kNow + 5'000, kNow, true},  // a clock set back: still recent
      {kNow, kNow, true},
      {INT64_MIN, kNow, false},
      {INT64_MAX, 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heartbeat_is_recent(c.heartbeat, c.now), c.recent)
        << c.heartbeat.value_or(-1) << " at " << c.now;
  }
}

TEST_F(SetupCommandsTest, ExtensionStatusCarriesTheStoredHeartbeat) {
  auto db = state_->db();
  ASSERT_TRUE(db);
  // The manual clock stamps this heartbeat at kNow.
  ASSERT_TRUE((*db)->record_extension_heartbeat());
  const fs::path nmh = state_->paths.nmh_binary;

  // Checked one millisecond before and exactly at the 24-hour mark, with the same stored
  // heartbeat.
  auto fresh = build_extension_status(**db, nmh, kNow + 86'399'999);
  EXPECT_EQ(fresh.last_heartbeat_at, kNow);
  EXPECT_TRUE(fresh.connected_recently);
  EXPECT_FALSE(build_extension_status(**db, nmh, kNow + 86'400'000).connected_recently);
}

// MCP entries ---------------------------------------------------------------

TEST_F(SetupCommandsTest, ConfigureAndRemoveWriteTheEntryAndRecordIt) {
  install_companions();
  auto configured = configure_source_mcp(*state_, "codex");
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_TRUE(configured->configured);
  EXPECT_EQ(configured->error_code, std::nullopt);
  EXPECT_EQ(configured->config_path, client_paths().codex_config.string());
  // The entry is named quorvel_handoff and points at the companion beside bin().
  EXPECT_NE(read_file(client_paths().codex_config).find("quorvel_handoff"), std::string::npos);
  EXPECT_NE(read_file(client_paths().codex_config).find((bin() / "quorvel-mcp").string()), std::string::npos);
  EXPECT_TRUE(stored(store::SourceId::kCodex).mcp_configured);

  auto removed = remove_source_mcp(*state_, "codex");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->configured);
  EXPECT_EQ(read_file(client_paths().codex_config).find("quorvel_handoff"), std::string::npos);
  EXPECT_FALSE(stored(store::SourceId::kCodex).mcp_configured);
}

TEST_F(SetupCommandsTest, AFailedEditIsReportedInsideTheResult) {
  // The file is unparsable, and the stored flag starts true.
  write_file(client_paths().antigravity_config, "{not json");
  update_status(store::SourceId::kAntigravity, mcp_flag(true));
  auto r = configure_source_mcp(*state_, "antigravity");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->configured);
  EXPECT_EQ(r->error_code, "invalid_json");
  // The file is left byte for byte as it was.
  EXPECT_EQ(read_file(client_paths().antigravity_config), "{not json");
  EXPECT_FALSE(stored(store::SourceId::kAntigravity).mcp_configured)
      << "the state read again is recorded";
}

TEST_F(SetupCommandsTest, ConfigureRejectsOnlyUnknownSources) {
  update_status(store::SourceId::kWorkbuddy, mcp_flag(true));
  // Both commands share one signature, so each case runs against configure and against remove.
  for (auto command : {configure_source_mcp, remove_source_mcp}) {
    auto r = command(*state_, "workbuddy");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->source_id, store::SourceId::kWorkbuddy);
    EXPECT_FALSE(r->configured);
    // A source without MCP support still succeeds; the refusal is reported inside the result.
    EXPECT_EQ(r->error_code, "mcp_not_supported");
    EXPECT_FALSE(stored(store::SourceId::kWorkbuddy).mcp_configured) << "configured false is still recorded";

    EXPECT_EQ(command(*state_, "Codex"), std::unexpected(std::string("unknown_source:Codex")));
    EXPECT_EQ(command(*state_, ""), std::unexpected(std::string("unknown_source:")));
  }
}

TEST_F(SetupCommandsTest, ConfigureAfterTheStoreBrokeWritesFilesButRecordsNothing) {
  install_companions();
  update_status(store::SourceId::kCodex, mcp_flag(true));
  break_store();
  // The store is broken, yet the client files are still edited.
  auto r = configure_source_mcp(*state_, "cursor");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->configured);
  EXPECT_NE(read_file(client_paths().cursor_mcp).find("quorvel_handoff"), std::string::npos);
  // Cursor also gets a permission entry for the server's find_context tool.
  EXPECT_NE(read_file(client_paths().cursor_permissions).find("quorvel_handoff:find_context"), std::string::npos);
  EXPECT_FALSE(stored(store::SourceId::kCursor).mcp_configured);

  auto removed = remove_source_mcp(*state_, "cursor");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->configured);
  EXPECT_EQ(read_file(client_paths().cursor_mcp).find("quorvel_handoff"), std::string::npos);

  auto removed_codex = remove_source_mcp(*state_, "codex");
  ASSERT_TRUE(removed_codex) << removed_codex.error();
  EXPECT_FALSE(removed_codex->configured);
  // Codex's stored flag stays true because the removal could not be recorded.
  EXPECT_TRUE(stored(store::SourceId::kCodex).mcp_configured) << "a removal is not recorded either";
}

TEST_F(SetupCommandsTest, PreviewNamesTheServerFileAndTouchesNothing) {
  const auto paths = client_paths();
  struct Case {
    std::string source;
    CommandResult<std::string> want;
  };
  // Sources without MCP support and unknown slugs are refused. The others name their client's
  // server file without it being read or written.
  const Case cases[] = {
      {"codex", paths.codex_config.string()},
      {"claude_code", paths.claude_json.string()},
      {"antigravity", paths.antigravity_config.string()},
      {"cursor", paths.cursor_mcp.string()},
      {"workbuddy", std::unexpected(std::string("mcp_not_supported"))},
      {"chatgpt", std::unexpected(std::string("mcp_not_supported"))},
      {"claude code", std::unexpected(std::string("unknown_source:claude code"))},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_mcp_config_path(*state_, c.source), c.want) << c.source;
  // Nothing is created, not even the home folder or the backup folder.
  EXPECT_FALSE(fs::exists(home()));
  EXPECT_FALSE(fs::exists(paths.backup_dir));
}

// Browser registration --------------------------------------------------------

fs::path first_browser_dir(const fs::path& home) {
  // The first browser folder for the current OS under home. Creating it makes that browser
  // detected.
  return clients::native_messaging::browser_folders_for(base::platform::current_os(), home)
      .front()
      .dir;
}

TEST_F(SetupCommandsTest, RegisterWritesManifestsThenSavesTheId) {
  install_companions();
  fs::create_directories(first_browser_dir(home()));

  auto status = register_native_messaging(*state_, kExtensionId);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->extension_id, kExtensionId);
  EXPECT_EQ(status->nmh_binary_path, (bin() / "quorvel-nmh").string());
  ASSERT_EQ(status->browsers.size(), 5u);
  EXPECT_TRUE(status->browsers[0].detected);
  EXPECT_TRUE(status->browsers[0].registered);
  // Only the first browser has a folder, so the other four are neither detected nor registered.
  for (size_t i = 1; i < 5; ++i) EXPECT_FALSE(status->browsers[i].detected || status->browsers[i].registered);
  EXPECT_TRUE(fs::exists(status->browsers[0].manifest_path));

  auto boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot) << boot.error();
  // The saved id is visible to a later bootstrap.
  EXPECT_EQ(boot->extension_status.extension_id, kExtensionId);
  EXPECT_TRUE(boot->extension_status.browsers[0].registered);
}

TEST_F(SetupCommandsTest, RegisterWithoutBrowsersStillSavesTheId) {
  install_companions();
  // Any 32-character id of the accepted form is saved, even when no browser is detected.
  auto status = register_native_messaging(*state_, std::string("abcdefghijklmnopabcdefghijklmnop"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->extension_id, "abcdefghijklmnopabcdefghijklmnop");
  ASSERT_EQ(status->browsers.size(), 5u);
  for (const auto& b : status->browsers) EXPECT_FALSE(b.detected || b.registered) << b.browser;
}

TEST_F(SetupCommandsTest, RegisterRefusalsSaveNothing) {
  install_companions();
  fs::create_directories(first_browser_dir(home()));
  // A leading space, 32 'q's and the empty string are all refused.
  for (const std::string& id : {" " + kExtensionId, std::string(32, 'q'), std::string()}) {
    EXPECT_EQ(register_native_messaging(*state_, id), std::unexpected(std::string("invalid_extension_id")))
        << "'" << id << "'";
  }
  auto boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->extension_status.extension_id, std::nullopt);
  // Refused ids leave no manifest folder behind.
  EXPECT_FALSE(fs::exists(first_browser_dir(home()) / "NativeMessagingHosts"));
}

TEST_F(SetupCommandsTest, MissingHostBesideTheExecutableIsInvalid) {
  // Only the desktop program is beside bin(), so the host path falls back to the bare name and
  // registration is refused.
  write_file(bin() / "quorvel-desktop", "", 0755);
  start();
  fs::create_directories(first_browser_dir(home()));
  EXPECT_EQ(state_->paths.nmh_binary, fs::path("quorvel-nmh"));
  EXPECT_EQ(register_native_messaging(*state_, kExtensionId),
            std::unexpected(std::string("invalid_nmh_binary")));
  EXPECT_FALSE(fs::exists(first_browser_dir(home()) / "NativeMessagingHosts"));
}

TEST_F(SetupCommandsTest, RegisterOnABrokenStoreKeepsTheManifests) {
  install_companions();
  fs::create_directories(first_browser_dir(home()));
  break_store();
  EXPECT_EQ(register_native_messaging(*state_, kExtensionId), std::unexpected(std::string("db_lock_poisoned")));
  // The manifests were written before the store refused, and they are not removed.
  EXPECT_TRUE(fs::exists(first_browser_dir(home()) / "NativeMessagingHosts"));
}

// Settings and autostart ------------------------------------------------------

class SaveSettingsTest : public SetupCommandsTest {
 protected:
  // The desktop program is written, then the state is rebuilt so desktop_binary resolves to it.
  SaveSettingsTest() {
    write_file(desktop(), "#!/bin/sh\n", 0755);
    start();
  }

  fs::path desktop() const { return bin() / "quorvel-desktop"; }
  fs::path autostart_file() {
    auto p = clients::autostart::autostart_path();
    EXPECT_TRUE(p) << p.error().full();
    return p.value_or(fs::path());
  }

  // Makes the store refuse every settings write.
  void refuse_settings() {
    // A TEMP trigger exists only on the shared connection. It aborts every insert into settings
    // there.
    auto db = state_->db();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->conn().exec(
        "CREATE TEMP TRIGGER refuse_settings BEFORE INSERT ON settings "
        "BEGIN SELECT RAISE(ABORT, 'settings refused'); END"));
  }
};

TEST_F(SaveSettingsTest, ReturnsTheSettingsAsStoredAndWritesTheAutostartFile) {
  ASSERT_TRUE(autostart_file().string().starts_with(home().string()));
  store::DesktopSettings wanted = settings_with(true, 100);
  wanted.locale = store::ReleaseLocale::kEn;
  auto saved = save_settings(*state_, wanted);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->locale, store::ReleaseLocale::kEn);
  EXPECT_TRUE(saved->autostart);
  // The requested 100 is raised to 2048 by the store.
  EXPECT_EQ(saved->default_max_chars, 2048u) << "clamped by the store";
  auto started = clients::autostart::started_program_of(autostart_file());
  ASSERT_TRUE(started) << started.error().full();
  EXPECT_EQ(*started, desktop()) << "the window beside quorvel-invoke, not the program that saved";
  // The autostart file is readable and writable only by its owner.
  EXPECT_EQ(testing::mode_of(autostart_file()), 0600u);

  wanted.autostart = false;
  saved = save_settings(*state_, wanted);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->autostart);
  // Switching autostart off removes the file.
  EXPECT_FALSE(fs::exists(autostart_file()));
}

TEST_F(SaveSettingsTest, AStoreRefusalPutsTheFileBack) {
  write_file(autostart_file(), "earlier text\n", 0600);
  refuse_settings();
  auto r = save_settings(*state_, settings_with(false));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("settings refused"), std::string::npos) << r.error();
  // The text that was there before is written back after the refusal.
  EXPECT_EQ(read_file(autostart_file()), "earlier text\n");

  fs::remove(autostart_file());
  r = save_settings(*state_, settings_with(true));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(autostart_file())) << "a file that was not there is removed again";
}

TEST_F(SaveSettingsTest, RefusalsBeforeTheStoreChangeNothing) {
  fs::create_directories(autostart_file().parent_path());
  // With a symlink at the autostart path, saving is refused before the store or the link's target
  // is touched.
  fs::create_symlink(tmp_.path() / "elsewhere", autostart_file());
  EXPECT_EQ(save_settings(*state_, settings_with(true, 4000)),
            std::unexpected(std::string("unsafe source path")));
  auto boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->settings, store::DesktopSettings{}) << "nothing stored";
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));

  // On a broken store, saving fails on the lock and no autostart file is created.
  break_store();
  fs::remove(autostart_file());
  EXPECT_EQ(save_settings(*state_, settings_with(true)),
            std::unexpected(std::string("db_lock_poisoned")));
  EXPECT_FALSE(fs::exists(autostart_file()));
}

TEST_F(SaveSettingsTest, WithoutTheWindowBesideItStartAtLoginCannotBeSwitchedOnButCanBeOff) {
  write_file(autostart_file(), "earlier text\n", 0600);
  fs::remove(desktop());
  start();

  // Turning start-at-login on needs the desktop program beside bin(); the file and the stored
  // settings stay unchanged.
  EXPECT_EQ(save_settings(*state_, settings_with(true, 4000)), std::unexpected(std::string("missing_desktop_binary")));
  EXPECT_EQ(read_file(autostart_file()), "earlier text\n");
  auto boot = get_bootstrap_state(*state_);
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->settings, store::DesktopSettings{}) << "nothing stored";

  // Turning it off is allowed and removes the file.
  auto off = save_settings(*state_, settings_with(false, 4096));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, settings_with(false, 4096));
  EXPECT_FALSE(fs::exists(autostart_file()));
}

}  // namespace
}  // namespace quorvel::desktop
