/*
 * Tests the autostart files the desktop app writes: a launchd property list on macOS and a desktop
 * entry on Linux. The writers' escaping is checked against literal text, and started_program must
 * read back the exact executable path, both from written files and from hand-made ones.
 * save_with_autostart is driven by a FakeStore whose save callback counts calls, can fail on
 * request and can run a hook mid-save. The tests check that the file is written or removed, that
 * the earlier file is put back when the store fails, and that file problems stop the run before
 * the store is reached.
 */
#include "clients/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "file_test_util.h"
#include "test_util.h"

namespace quorvel::clients {
namespace {

namespace fs = std::filesystem;
using namespace autostart;
using base::platform::Os;
using testing::make_temp_dir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

TEST(Autostart, LaunchAgentPropertyList) {
  auto text = launch_agent_plist("/Applications/Quorvel.app/Contents/MacOS/quorvel-desktop");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.quorvel.desktop</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/Quorvel.app/Contents/MacOS/quorvel-desktop</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
  // Every XML special character is escaped, including the & of text that already looks like an
  // entity, so "&lt;" in the path becomes "&amp;lt;" and reads back as itself.
  auto escaped = launch_agent_plist("/A&B/<x>/\"q\"/it's/&lt;");
  ASSERT_TRUE(escaped);
  EXPECT_NE(escaped->find("<string>/A&amp;B/&lt;x&gt;/&quot;q&quot;/it&apos;s/&amp;lt;</string>"), std::string::npos);
}

TEST(Autostart, DesktopEntryQuotesTheExecutable) {
  auto text = desktop_entry("/opt/quorvel/quorvel-desktop");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvel\n"
            "Exec=\"/opt/quorvel/quorvel-desktop\"\n");
  // Inside the quotes ", `, $ and \ take a backslash, % is doubled, and
  // every backslash is then doubled by the string escape rule.
  auto odd = desktop_entry("/My Apps/a\"b`c$d\\e%f/q");
  ASSERT_TRUE(odd);
  // Only the Exec line is searched, since the rest of the entry was compared in full above.
  EXPECT_NE(odd->find("Exec=\"/My Apps/a\\\\\"b\\\\`c\\\\$d\\\\\\\\e%%f/q\"\n"), std::string::npos) << *odd;
}

TEST(Autostart, RefusesExecutablePathsThatCannotBeWritten) {
  // Each path holds a line break, tab, DEL, C1 control or invalid byte; on both systems the writer
  // refuses it with one error code instead of producing a file that would name another program.
  for (const char* path : {"/bad/\xff/q", "/new\nline", "/tab\there", "/del\x7f", "/c1\xc2\x85"}) {
    SCOPED_TRACE(path);
    for (Os os : {Os::kMacos, Os::kLinux}) {
      auto text = autostart_text_for(os, path);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().message(), "invalid_executable_path");
    }
  }
  // A non-ASCII letter is accepted, so the refusal is aimed at control and invalid bytes rather
  // than at everything outside ASCII.
  EXPECT_TRUE(autostart_text_for(Os::kLinux, "/opt/é/q"));
}

TEST(Autostart, StartedProgramReadsBackWhatWasWritten) {
  // Round trip: whatever escaping the writer adds, started_program must undo exactly, including %
  // runs such as "%u" that look like desktop-entry field codes.
  for (const char* path : {"/opt/quorvel/quorvel-desktop", "/My Apps/a\"b`c$d\\e%f/q", "/100%%/%u/q",
                           "/A&B/<x>/\"q\"/it's/&lt;", "/opt/é/q"}) {
    SCOPED_TRACE(path);
    for (Os os : {Os::kMacos, Os::kLinux}) {
      auto text = autostart_text_for(os, path);
      ASSERT_TRUE(text);
      EXPECT_EQ(started_program(os, *text), fs::path(path));
    }
  }
}

TEST(Autostart, StartedProgramOfEntriesWrittenByHand) {
  struct Case {
    Os os;
    const char* text;
    std::optional<fs::path> program;
  };
  // On Linux only Exec in the [Desktop Entry] group counts; CRLF endings and spaces around '=' are
  // tolerated, and arguments after the program are dropped. TryExec and ExecX are not Exec. Exec
  // in another group or outside any group, an empty value and an unclosed quote all give nothing.
  // On macOS the first string inside the ProgramArguments array is the program; an empty array or
  // a lone Program key gives nothing.
  for (const Case& c : {
           Case{Os::kLinux, "[Desktop Entry]\nExec=/opt/q/quorvel-desktop --hidden %U\n", "/opt/q/quorvel-desktop"},
           Case{Os::kLinux, "[Desktop Entry]\r\nName=Q\r\nExec = \"/a b/q\" --x\r\n", "/a b/q"},
           Case{Os::kLinux, "[Desktop Entry]\nTryExec=/y\nExecX=/x\nExec=/z\n", "/z"},
           Case{Os::kLinux, "[Desktop Action new]\nExec=/x/q\n[Desktop Entry]\nName=Q\n", std::nullopt},
           Case{Os::kLinux, "Exec=/x/q\n", std::nullopt},
           Case{Os::kLinux, "[Desktop Entry]\nExec=\n", std::nullopt},
           Case{Os::kLinux, "[Desktop Entry]\nExec=\"/a/q\n", std::nullopt},
           Case{Os::kMacos, "<key>ProgramArguments</key>\n<array>\n\t<string>/a/q</string>\n<string>-x</string>",
                "/a/q"},
           Case{Os::kMacos, "<key>ProgramArguments</key><array/><key>X</key><string>/x/q</string>", std::nullopt},
           Case{Os::kMacos, "<key>Program</key><string>/x/q</string>", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(started_program(c.os, c.text), c.program);
  }
}

// A missing file is an empty answer rather than an error, while a symlink in place of the file is
// an error rather than something to follow.
TEST(Autostart, StartedProgramOfAFile) {
  base::TempDir dir = make_temp_dir();
  const fs::path file = dir.path() / "autostart" / "quorvel-desktop.desktop";
  auto none = started_program_of(file, Os::kLinux);
  ASSERT_TRUE(none) << none.error().full();
  EXPECT_EQ(*none, std::nullopt);

  write_file(file, *desktop_entry("/opt/q/quorvel-desktop"), 0600);
  auto program = started_program_of(file, Os::kLinux);
  ASSERT_TRUE(program) << program.error().full();
  EXPECT_EQ(*program, fs::path("/opt/q/quorvel-desktop"));

  fs::remove(file);
  fs::create_symlink(dir.path() / "elsewhere", file);
  auto linked = started_program_of(file, Os::kLinux);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "unsafe source path");
}

// macOS ignores the third argument and uses the home's Library folder. Linux uses the third
// argument when it is an absolute path, even without a home, and falls back to home/.config when
// it is null or relative. macOS without a home has no location.
TEST(Autostart, FileLocations) {
  EXPECT_EQ(autostart_path_for(Os::kMacos, fs::path("/Users/u"), "/x"),
            fs::path("/Users/u/Library/LaunchAgents/com.quorvel.desktop.plist"));
  EXPECT_EQ(autostart_path_for(Os::kLinux, fs::path("/home/u"), nullptr),
            fs::path("/home/u/.config/autostart/quorvel-desktop.desktop"));
  EXPECT_EQ(autostart_path_for(Os::kLinux, fs::path("/home/u"), "/cfg"),
            fs::path("/cfg/autostart/quorvel-desktop.desktop"));
  EXPECT_EQ(autostart_path_for(Os::kLinux, fs::path("/home/u"), "relative"),
            fs::path("/home/u/.config/autostart/quorvel-desktop.desktop"));
  EXPECT_EQ(autostart_path_for(Os::kMacos, std::nullopt, nullptr), std::nullopt);
  EXPECT_EQ(autostart_path_for(Os::kLinux, std::nullopt, "/cfg"), fs::path("/cfg/autostart/quorvel-desktop.desktop"));
}

// A store that records saves and refuses them on request.
struct FakeStore {
  // Counts calls to the callback, so a test can see whether the store was reached at all.
  int saves = 0;
  // When set, the save fails, and the error's message is this text; the wrapped cause stays out of
  // message().
  std::optional<std::string> refuse;
  // Runs on every save, before any refusal, so a test can change the file between the write and
  // the rollback.
  std::function<void()> during_save;
  // The callback captures this, so the FakeStore must outlive the save_with_autostart call it is
  // given to.
  std::function<Status()> save() {
    return [this]() -> Status {
      ++saves;
      if (during_save) during_save();
      if (refuse) return fail(Error::wrap(*refuse, Error("cause")));
      return {};
    };
  }
};

class SaveWithAutostart : public ::testing::Test {
 protected:
  base::TempDir home = make_temp_dir();
  // The autostart folder does not exist yet, so the first save must create it.
  fs::path file = home.path() / ".config" / "autostart" / "quorvel-desktop.desktop";
  fs::path exe = "/opt/quorvel/quorvel-desktop";
  FakeStore store;
  std::string entry() { return *desktop_entry(exe); }
};

// Turning autostart off when there is no file still saves once, and leaves the home folder empty,
// with not even the autostart folder made.
TEST_F(SaveWithAutostart, OffWithoutAFileCreatesNothing) {
  ASSERT_TRUE(save_with_autostart(file, std::nullopt, store.save(), Os::kLinux));
  EXPECT_EQ(store.saves, 1);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST_F(SaveWithAutostart, OnWritesAPrivateFileAndOffRemovesIt) {
  ASSERT_TRUE(save_with_autostart(file, exe, store.save(), Os::kLinux));
  EXPECT_EQ(read_file(file), entry());
  // The entry is private to its owner: 0600 for the file and 0700 for the folder created for it.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);

  // A loosened mode is brought back to 0600 when the same entry is written again.
  fs::permissions(file, static_cast<fs::perms>(0644));
  ASSERT_TRUE(save_with_autostart(file, exe, store.save(), Os::kLinux));
  EXPECT_EQ(read_file(file), entry());
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(save_with_autostart(file, std::nullopt, store.save(), Os::kLinux));
  EXPECT_FALSE(fs::exists(file));
  // Each of the three calls saved once, whether it wrote, rewrote or removed the file.
  EXPECT_EQ(store.saves, 3);
}

// When the store refuses, the file goes back to how it was: absent stays absent, an old entry
// replaced by a new one is restored, and an entry removed for turning off reappears.
TEST_F(SaveWithAutostart, StoreFailurePutsTheFileBack) {
  store.refuse = "database is locked";
  auto r = save_with_autostart(file, exe, store.save(), Os::kLinux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database is locked");
  EXPECT_FALSE(fs::exists(file)) << "there was none before";

  write_file(file, "[Desktop Entry]\nExec=old\n", 0600);
  r = save_with_autostart(file, exe, store.save(), Os::kLinux);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(file), "[Desktop Entry]\nExec=old\n");

  r = save_with_autostart(file, std::nullopt, store.save(), Os::kLinux);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(file), "[Desktop Entry]\nExec=old\n") << "a removed file comes back";
}

TEST_F(SaveWithAutostart, FailedRollbackIsReportedAfterTheStoreError) {
  store.refuse = "disk I/O error";
  // The hook replaces the freshly written file with a symlink, so putting the earlier state back
  // is refused as an unsafe path.
  store.during_save = [&] {
    fs::remove(file);
    fs::create_symlink("/etc/hostname", file);
  };
  auto r = save_with_autostart(file, exe, store.save(), Os::kLinux);
  ASSERT_FALSE(r);
  // The store error comes first and the rollback failure is appended, so the cause of the failed
  // save is not hidden.
  EXPECT_EQ(r.error().message(), "disk I/O error; autostart rollback failed: unsafe source path");
}

// An invalid executable and a symlink at the file path both fail before the store is called; the
// symlink's target is never created, so nothing was written through it.
TEST_F(SaveWithAutostart, FileProblemsStopBeforeTheStore) {
  auto r = save_with_autostart(file, "/bad\npath", store.save(), Os::kLinux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid_executable_path");

  fs::create_directories(file.parent_path());
  fs::create_symlink(home.path() / "target", file);
  r = save_with_autostart(file, exe, store.save(), Os::kLinux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe source path");
  EXPECT_EQ(store.saves, 0);
  EXPECT_FALSE(fs::exists(home.path() / "target"));
}

// On macOS the same call writes the property list, byte for byte as launch_agent_plist renders it.
TEST_F(SaveWithAutostart, WritesTheLaunchAgentOnMacos) {
  const fs::path plist = home.path() / "Library" / "LaunchAgents" / "com.quorvel.desktop.plist";
  ASSERT_TRUE(save_with_autostart(plist, exe, store.save(), Os::kMacos));
  EXPECT_EQ(read_file(plist), *launch_agent_plist(exe));
}

}  // namespace
}  // namespace quorvel::clients
