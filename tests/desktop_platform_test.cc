/*
 * Tests the desktop platform layer: detecting installed targets, launching an app or a web start
 * page with an optional injection token, copying to the clipboard, and finding sibling
 * executables. `StubTools` builds a temporary folder of shell scripts that becomes the whole PATH,
 * and each script logs its arguments. That lets the macOS and Linux platforms run real
 * subprocesses against predictable tools. The local `FakePlatform` records what
 * `detect_installed_app` and `launch_target_app` ask of the interface. Limits of 300 ms let
 * hanging stubs show that each tool call is time-bounded and leaves no zombie child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform.h"
#include "platform_apps.h"
#include "platform_exe.h"
#include "platform_linux.h"
#include "platform_macos.h"
#include "file_test_util.h"
#include "test_util.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;
using testing::has_zombie_child;

// Polls every 10 ms, and checks one last time after the deadline so a file created at the end is
// not missed.
bool appears_within(const fs::path& p, milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return fs::exists(p);
}

// A folder of stub tools that becomes the whole PATH; each stub appends its
// arguments, one line per call, to `calls`.
class StubTools {
 public:
  StubTools() : dir_(testing::make_temp_dir()) { fs::create_directory(bin()); }

  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path root() const { return dir_.path(); }
  fs::path calls() const { return dir_.path() / "calls"; }

  // `body` runs after the call is logged.
  void add(const std::string& name, const std::string& body) {
    // Adding a tool that already exists overwrites its script; mode 0755 makes it runnable.
    fs::path p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << calls().string() << "'\n"
                     << body;
    ::chmod(p.c_str(), 0755);
  }

  std::string logged() const { return testing::read_file(calls()); }

  // PATH is only the stub folder, so a tool without a stub is simply not found; home points into
  // the temp folder.
  DesktopEnv env() const {
    DesktopEnv env;
    env.path = bin().string();
    env.home = dir_.path() / "home";
    return env;
  }

 private:
  base::TempDir dir_;
};

// Keeps every call, answers from fixed values.
class FakePlatform final : public DesktopPlatform {
 public:
  // Answers true to everything and never copies; only the calls matter.
  bool app_installed(const AppIdentity& app) override {
    calls.push_back("installed " + std::string(app.bundle_ids.front()));
    return true;
  }
  bool open_app(const AppIdentity& app) override {
    calls.push_back("open_app " + std::string(app.bundle_ids.front()));
    return true;
  }
  bool open_url(std::string_view url) override {
    calls.push_back("open_url " + std::string(url));
    return true;
  }
  bool copy_to_clipboard(std::string_view) override { return true; }

  std::vector<std::string> calls;
};

// Short enough that a stub sleeping 30 seconds is cut off well within the 2500 ms bounds checked
// below.
constexpr ToolLimits kShortLimits{milliseconds(300), milliseconds(300), milliseconds(300)};

TEST(PlatformAppsTest, WebChatServicesNeedNoQueryAndOpenAtTheirStartPage) {
  FakePlatform fake;
  for (store::SourceId s : {store::SourceId::kChatgpt, store::SourceId::kClaude,
                            store::SourceId::kGemini, store::SourceId::kDeepseek}) {
    EXPECT_TRUE(detect_installed_app(fake, s));
  }
  // Web chat services are reported installed without a single platform query.
  EXPECT_TRUE(fake.calls.empty());

  // A token is appended after "#quorvel_inject=", no token gives the plain start page, and a local
  // target ignores any token.
  EXPECT_TRUE(launch_target_app(fake, store::SourceId::kClaude, std::string("inj_abc")));
  EXPECT_TRUE(launch_target_app(fake, store::SourceId::kChatgpt, std::nullopt));
  EXPECT_TRUE(detect_installed_app(fake, store::SourceId::kWorkbuddy));
  EXPECT_TRUE(launch_target_app(fake, store::SourceId::kCursor, std::string("inj_ignored")));
  EXPECT_EQ(fake.calls,
            (Args{"open_url https://claude.ai/new#quorvel_inject=inj_abc",
                  "open_url https://chatgpt.com/", "installed com.tencent.workbuddy.mac",
                  "open_app com.todesktop.230313mzl4w4u92"}));

  // Every source is exactly one kind: cloud sources have a start page and no bundle ids, local
  // sources the reverse.
  for (store::SourceId s : store::SourceId::all()) {
    EXPECT_EQ(app_identity(s).bundle_ids.empty(), s.is_cloud()) << s.as_str();
    EXPECT_EQ(web_start_page(s).empty(), !s.is_cloud()) << s.as_str();
  }
}

TEST(MacosPlatformTest, ToolArgumentsAndQueryAnswers) {
  EXPECT_EQ(mdfind_args("com.deepseek.dsh"),
            (Args{"mdfind", "kMDItemCFBundleIdentifier == 'com.deepseek.dsh'"}));
  EXPECT_EQ(open_bundle_args("com.openai.codex"), (Args{"open", "-b", "com.openai.codex"}));
  EXPECT_EQ(open_url_args("https://gemini.google.com/app#quorvel_inject=inj_x"),
            (Args{"open", "https://gemini.google.com/app#quorvel_inject=inj_x"}));

  auto answer = [](base::subprocess::Ending ending, int code, std::string out) {
    base::subprocess::RunResult r;
    r.ending = ending;
    r.status.code = code;
    r.out = std::move(out);
    return r;
  };
  using base::subprocess::Ending;
  // A query counts as found only when it finished with code 0 and printed something other than
  // whitespace.
  EXPECT_TRUE(mdfind_found(answer(Ending::kFinished, 0, "/Applications/Cursor.app\n")));
  // An invalid byte is replaced during decoding, and the replacement counts as non-blank output.
  EXPECT_TRUE(mdfind_found(answer(Ending::kFinished, 0, "\xff")));  // replaced, not blank
  // Whitespace includes the ideographic space, so this output counts as empty.
  EXPECT_FALSE(mdfind_found(answer(Ending::kFinished, 0, " \n\t\u3000")));
  EXPECT_FALSE(mdfind_found(answer(Ending::kFinished, 1, "/Applications/Cursor.app\n")));
  EXPECT_FALSE(mdfind_found(answer(Ending::kTimedOut, 0, "/Applications/Cursor.app\n")));
}

TEST(MacosPlatformTest, DetectionTriesEachBundleIdentifierUntilOneIsFound) {
  StubTools tools;
  // Only the second workbuddy identifier gives output; codex has one identifier and gets nothing.
  tools.add("mdfind",
            "case \"$1\" in *com.workbuddy.workbuddy*) echo /Applications/WorkBuddy.app;; esac\n");
  auto platform = make_macos_platform(tools.env(), kShortLimits);
  EXPECT_TRUE(detect_installed_app(*platform, store::SourceId::kWorkbuddy));
  EXPECT_FALSE(detect_installed_app(*platform, store::SourceId::kCodex));
  // Detection stops at the first identifier that is found and logs each query in order.
  EXPECT_EQ(tools.logged(),
            "mdfind kMDItemCFBundleIdentifier == 'com.tencent.workbuddy.mac'\n"
            "mdfind kMDItemCFBundleIdentifier == 'com.workbuddy.workbuddy'\n"
            "mdfind kMDItemCFBundleIdentifier == 'com.openai.codex'\n");
}

TEST(MacosPlatformTest, MissingOrHangingQueryToolMeansNotInstalled) {
  StubTools tools;
  auto platform = make_macos_platform(tools.env(), kShortLimits);
  // No mdfind stub exists here, so the tool cannot run and the answer is not installed.
  EXPECT_FALSE(detect_installed_app(*platform, store::SourceId::kCursor));

  // Prints a path and then hangs; the timeout turns this into not installed despite the output.
  tools.add("mdfind", "echo /Applications/Cursor.app\nexec sleep 30\n");
  auto start = Clock::now();
  EXPECT_FALSE(detect_installed_app(*platform, store::SourceId::kCursor));
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  EXPECT_FALSE(has_zombie_child());
}

TEST(MacosPlatformTest, LaunchFallsBackToTheSecondBundleAndOpensAddresses) {
  StubTools tools;
  // Fails only for the first workbuddy identifier, so launching must retry with the second.
  tools.add("open", "[ \"$2\" = com.tencent.workbuddy.mac ] && exit 1\nexit 0\n");
  auto platform = make_macos_platform(tools.env(), kShortLimits);
  EXPECT_TRUE(launch_target_app(*platform, store::SourceId::kWorkbuddy, std::nullopt));
  EXPECT_TRUE(launch_target_app(*platform, store::SourceId::kDeepseek, std::string("inj_tok")));
  EXPECT_EQ(tools.logged(),
            "open -b com.tencent.workbuddy.mac\n"
            "open -b com.workbuddy.workbuddy\n"
            "open https://chat.deepseek.com/#quorvel_inject=inj_tok\n");

  // When every identifier fails to open, the launch reports failure.
  tools.add("open", "exit 1\n");
  EXPECT_FALSE(launch_target_app(*platform, store::SourceId::kWorkbuddy, std::nullopt));
}

TEST(MacosPlatformTest, ClipboardTakesTheWholeTextOrAnswersNo) {
  StubTools tools;
  fs::path copied = tools.root() / "copied";
  tools.add("pbcopy", "cat > '" + copied.string() + "'\n");
  auto platform = make_macos_platform(tools.env(), kShortLimits);
  // Multibyte text plus 200000 bytes must reach the tool byte for byte through its input.
  const std::string text = "Guide prompt \xe2\x9c\x93\n" + std::string(200000, 'x');
  EXPECT_TRUE(platform->copy_to_clipboard(text));
  EXPECT_EQ(testing::read_file(copied), text);

  // A tool that exits 0 without reading a 1 MiB input still counts as a failed copy.
  tools.add("pbcopy", "exit 0\n");  // does not read its input
  EXPECT_FALSE(platform->copy_to_clipboard(std::string(1 << 20, 'x')));
  // Reading everything but exiting 1 is also a failure.
  tools.add("pbcopy", "cat > /dev/null\nexit 1\n");
  EXPECT_FALSE(platform->copy_to_clipboard("text"));
  EXPECT_FALSE(has_zombie_child());
}

// The joined path is used only when something exists there; a dangling link, a missing executable
// path or a bare executable name all fall back to the bare tool name.
TEST(ExecutablePathTest, SiblingBinaryNeedsSomethingAtTheJoinedPath) {
  base::TempDir dir = testing::make_temp_dir();
  const fs::path exe = dir.path() / "quorvel-desktop";
  std::ofstream(dir.path() / "quorvel-mcp") << "";
  fs::create_symlink(dir.path() / "missing", dir.path() / "quorvel-nmh");

  EXPECT_EQ(sibling_binary(exe, "quorvel-mcp"), dir.path() / "quorvel-mcp");
  EXPECT_EQ(sibling_binary(exe, "quorvel-nmh"), fs::path("quorvel-nmh"));  // dangling link
  EXPECT_EQ(sibling_binary(std::nullopt, "quorvel-mcp"), fs::path("quorvel-mcp"));
  EXPECT_EQ(sibling_binary(fs::path("quorvel-desktop"), "quorvel-mcp"), fs::path("quorvel-mcp"));

  // Resolving the test binary's own file name must yield its own absolute path.
  auto self = current_executable_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(resolve_sibling_binary(self->filename().string()), *self);
  EXPECT_EQ(resolve_sibling_binary("quorvel-no-such-sibling"), fs::path("quorvel-no-such-sibling"));
}

#if defined(__linux__)

// Without XDG values the folders are the home data folder, then /usr/local/share and /usr/share. A
// relative data home is ignored. Empty and relative entries in the data-folder list are dropped, a
// trailing slash is tolerated, and an empty list falls back to the defaults.
TEST(LinuxPlatformTest, ApplicationFoldersFollowTheDataFolderRules) {
  DesktopEnv env;
  env.home = "/home/u";
  EXPECT_EQ(application_dirs(env),
            (std::vector<fs::path>{"/home/u/.local/share/applications",
                                   "/usr/local/share/applications", "/usr/share/applications"}));
  env.xdg_data_home = "relative/data";
  env.xdg_data_dirs = "/opt/a::relative/b:/opt/c/";
  EXPECT_EQ(application_dirs(env),
            (std::vector<fs::path>{"/home/u/.local/share/applications", "/opt/a/applications",
                                   "/opt/c/applications"}));
  env.xdg_data_home = "/data";
  env.xdg_data_dirs = "";
  EXPECT_EQ(application_dirs(env),
            (std::vector<fs::path>{"/data/applications", "/usr/local/share/applications",
                                   "/usr/share/applications"}));
}

// Entries named after an identifier plus ".desktop" are found in either folder. A folder with that
// name does not count, a stub on PATH counts as installed, and codex has neither.
TEST(LinuxPlatformTest, DetectionFindsDesktopEntriesAndExecutables) {
  StubTools tools;
  DesktopEnv env = tools.env();
  env.xdg_data_home = (tools.root() / "data").string();
  env.xdg_data_dirs = (tools.root() / "sys").string();
  fs::create_directories(tools.root() / "data" / "applications");
  fs::create_directories(tools.root() / "sys" / "applications" / "dsh.desktop");  // a folder
  std::ofstream(tools.root() / "sys" / "applications" / "cursor.desktop") << "[Desktop Entry]\n";
  std::ofstream(tools.root() / "data" / "applications" / "com.workbuddy.workbuddy.desktop")
      << "[Desktop Entry]\n";
  tools.add("antigravity", "");

  auto platform = make_linux_platform(env, kShortLimits);
  EXPECT_TRUE(detect_installed_app(*platform, store::SourceId::kCursor));
  EXPECT_TRUE(detect_installed_app(*platform, store::SourceId::kWorkbuddy));
  EXPECT_TRUE(detect_installed_app(*platform, store::SourceId::kAntigravity));
  EXPECT_FALSE(detect_installed_app(*platform, store::SourceId::kDeepseekHarness));
  EXPECT_FALSE(detect_installed_app(*platform, store::SourceId::kCodex));
  EXPECT_EQ(find_desktop_entry(env, "cursor.desktop"),
            tools.root() / "sys" / "applications" / "cursor.desktop");
}

// The Exec line runs with its argument. The stub writes those arguments to the marker, so the test
// waits up to 5 seconds for the detached process, then 200 ms for the write to finish.
TEST(LinuxPlatformTest, DesktopEntryIsLaunchedDetached) {
  StubTools tools;
  DesktopEnv env = tools.env();
  env.xdg_data_home = (tools.root() / "data").string();
  fs::create_directories(tools.root() / "data" / "applications");
  fs::path marker = tools.root() / "launched";
  tools.add("fake-cursor", "echo \"$@\" > '" + marker.string() + "'\n");
  std::ofstream(tools.root() / "data" / "applications" / "cursor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Cursor\nExec="
      << (tools.bin() / "fake-cursor").string() << " --new-window\n";

  auto platform = make_linux_platform(env, kShortLimits);
  EXPECT_TRUE(launch_target_app(*platform, store::SourceId::kCursor, std::nullopt));
  ASSERT_TRUE(appears_within(marker, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(testing::read_file(marker), "--new-window\n");
  EXPECT_FALSE(has_zombie_child());
  // This target has neither a desktop entry nor a stub here, so the launch fails.
  EXPECT_FALSE(launch_target_app(*platform, store::SourceId::kAntigravity, std::nullopt));
}

// Exit 0 means the address opened and exit 4 means it did not; a launcher still running when the
// limit ends is counted as a success and left running.
TEST(LinuxPlatformTest, AddressesGoToXdgOpenWithinTheBound) {
  StubTools tools;
  tools.add("xdg-open", "exit 0\n");
  auto platform = make_linux_platform(tools.env(), kShortLimits);
  EXPECT_TRUE(launch_target_app(*platform, store::SourceId::kGemini, std::string("inj_t")));
  EXPECT_EQ(tools.logged(), "xdg-open https://gemini.google.com/app#quorvel_inject=inj_t\n");

  tools.add("xdg-open", "exit 4\n");
  EXPECT_FALSE(launch_target_app(*platform, store::SourceId::kGemini, std::nullopt))
      << "no handler";

  // A launcher that stays in the foreground with the browser has opened the
  // address; it is left running.
  fs::path pid_file = tools.root() / "xdg-open.pid";
  tools.add("xdg-open", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  auto start = Clock::now();
  EXPECT_TRUE(launch_target_app(*platform, store::SourceId::kChatgpt, std::nullopt));
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  // The pid written by the stub; the zero signal only tests whether the process still exists.
  pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  // A zombie still answers the zero signal, so its disappearance shows the platform reaped the
  // launcher after the SIGKILL.
  auto until = Clock::now() + milliseconds(3000);
  while (::kill(pid, 0) == 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(::kill(pid, 0), 0) << "reaped once it ended";
}

// With no display there is no tool. On an X display xclip is preferred over xsel once present. A
// Wayland display picks wl-copy only if it exists, otherwise X stays in use; empty values count as
// unset.
TEST(LinuxPlatformTest, ClipboardToolFollowsTheDisplay) {
  StubTools tools;
  DesktopEnv env = tools.env();
  EXPECT_FALSE(clipboard_command(env)) << "no display";
  tools.add("xsel", "cat > /dev/null\n");
  env.display = ":0";
  EXPECT_EQ(clipboard_command(env), (Args{"xsel", "--clipboard", "--input"}));
  tools.add("xclip", "cat > /dev/null\n");
  EXPECT_EQ(clipboard_command(env), (Args{"xclip", "-selection", "clipboard"}));
  env.wayland_display = "wayland-0";
  EXPECT_EQ(clipboard_command(env), (Args{"xclip", "-selection", "clipboard"})) << "no wl-copy";
  tools.add("wl-copy", "cat > /dev/null\n");
  EXPECT_EQ(clipboard_command(env), (Args{"wl-copy"}));
  env.display.reset();
  env.wayland_display = "";
  EXPECT_FALSE(clipboard_command(env)) << "empty values count as unset";
}

TEST(LinuxPlatformTest, ClipboardReceivesTheTextThroughTheChosenTool) {
  StubTools tools;
  fs::path copied = tools.root() / "copied";
  tools.add("xclip", "cat > '" + copied.string() + "'\n");
  DesktopEnv env = tools.env();
  // With no display the copy fails before xclip is ever run, so nothing is written.
  EXPECT_FALSE(make_linux_platform(env, kShortLimits)->copy_to_clipboard("no display"));
  EXPECT_FALSE(fs::exists(copied));

  env.display = ":1";
  auto platform = make_linux_platform(env, kShortLimits);
  EXPECT_TRUE(platform->copy_to_clipboard("handoff text"));
  EXPECT_EQ(testing::read_file(copied), "handoff text");
  EXPECT_EQ(tools.logged(), "xclip -selection clipboard\n");

  // A hanging tool fails the copy within the bound and is reaped.
  tools.add("xclip", "exec sleep 30\n");
  auto start = Clock::now();
  EXPECT_FALSE(platform->copy_to_clipboard("stuck"));
  EXPECT_LT(Clock::now() - start, milliseconds(2500));
  EXPECT_FALSE(has_zombie_child());
}

#endif  // __linux__

}  // namespace
}  // namespace quorvel::desktop
