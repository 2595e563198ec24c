/*
 * Tests Native Messaging host registration for Chromium-family browsers: extension id checks, the
 * manifest text, which host binaries qualify, per-OS browser folder lists and their detection,
 * writing manifests only into detected folders, validating existing manifests, removing manifests
 * with backups, and the status JSON. Detection feeds registration: browser_folders_for lists
 * candidate folders, detect_browser_dirs marks which exist and gives each a NativeMessagingHosts
 * directory, and register_native_messaging_hosts or inspect_browser_hosts act on that list. The
 * tests run against a temporary home.
 */
#include "clients/native_messaging.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "file_test_util.h"
#include "test_util.h"

namespace quorvel::clients {
namespace {

namespace fs = std::filesystem;
using namespace native_messaging;
using base::platform::Os;
using testing::make_temp_dir;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

// Two well-formed ids of 32 letters from a to p, one the reverse of the other.
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";
const std::string kOtherId = "ponmlkjihgfedcbaponmlkjihgfedcba";

// A temporary home with an executable host in it.
struct Home {
  // Member order matters: dir is initialized first, so host can be built from its path before the
  // constructor writes the script with mode 0755.
  base::TempDir dir = make_temp_dir();
  fs::path host = dir.path() / "bin" / "quorvel-nmh";
  Home() { write_file(host, "#!/bin/sh\n", 0755); }
  fs::path manifest_of(const BrowserManifestDir& d) const { return d.manifest_dir / "com.quorvel.desktop.json"; }
};

TEST(NativeMessaging, ExtensionIds) {
  EXPECT_TRUE(valid_extension_id(kId));
  // Rejected: one character short or long, a letter past p, an uppercase letter, a leading space
  // and the empty string.
  for (std::string bad : {kId.substr(1), kId + "a", "q" + kId.substr(1), "A" + kId.substr(1), " " + kId.substr(1), std::string()}) {
    EXPECT_FALSE(valid_extension_id(bad)) << bad;
  }
}

TEST(NativeMessaging, ManifestText) {
  auto text = build_native_host_manifest("/Applications/Quorvel.app/quorvel-nmh", {kId, kOtherId});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\",\n"
            "    \"chrome-extension://ponmlkjihgfedcbaponmlkjihgfedcba/\"\n"
            "  ],\n"
            "  \"description\": \"Quorvel Desktop local-only Native Messaging Host\",\n"
            "  \"name\": \"com.quorvel.desktop\",\n"
            "  \"path\": \"/Applications/Quorvel.app/quorvel-nmh\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  // An empty id list and a single bad id among good ones are both refused.
  EXPECT_EQ(build_native_host_manifest("/x", {}).error().message(), "extension_id_required");
  EXPECT_EQ(build_native_host_manifest("/x", {kId, "nope"}).error().message(), "invalid_extension_id");
}

TEST(NativeMessaging, ExecutableHost) {
  Home home;
  write_file(home.dir.path() / "plain", "x", 0644);
  fs::create_symlink(home.host, home.dir.path() / "link-to-host");
  // Accepted: the executable file and a symlink to it; refused: a non-executable file, a
  // directory, a missing path and a relative path.
  EXPECT_TRUE(is_executable_host(home.host));
  EXPECT_TRUE(is_executable_host(home.dir.path() / "link-to-host"));
  EXPECT_FALSE(is_executable_host(home.dir.path() / "plain"));
  EXPECT_FALSE(is_executable_host(home.dir.path() / "bin"));
  EXPECT_FALSE(is_executable_host(home.dir.path() / "missing"));
  // fs::relative gives a path relative to the working directory, so the host is refused for not
  // being absolute even though it exists.
  EXPECT_FALSE(is_executable_host(fs::relative(home.host)));
}

TEST(NativeMessaging, BrowserFolders) {
  // The macOS order is Chrome, Arc, Brave, Edge, Chromium under Application Support; the tests
  // index entries by this order.
  auto mac = browser_folders_for(Os::kMacos, "/Users/u");
  ASSERT_EQ(mac.size(), 5u);
  const std::string support = "/Users/u/Library/Application Support/";
  EXPECT_EQ(mac[0].dir, support + "Google/Chrome");
  EXPECT_EQ(mac[1].dir, support + "Arc/User Data");
  EXPECT_EQ(mac[2].dir, support + "BraveSoftware/Brave-Browser");
  EXPECT_EQ(mac[3].dir, support + "Microsoft Edge");
  EXPECT_EQ(mac[4].dir, support + "Chromium");
  EXPECT_EQ(mac[3].browser, "Microsoft Edge");

  // Linux uses the same order under .config, but Arc is marked unsupported.
  auto on_linux = browser_folders_for(Os::kLinux, "/home/u");
  ASSERT_EQ(on_linux.size(), 5u);
  EXPECT_EQ(on_linux[0].dir, "/home/u/.config/google-chrome");
  EXPECT_EQ(on_linux[2].dir, "/home/u/.config/BraveSoftware/Brave-Browser");
  EXPECT_EQ(on_linux[3].dir, "/home/u/.config/microsoft-edge");
  EXPECT_EQ(on_linux[4].dir, "/home/u/.config/chromium");
  EXPECT_EQ(on_linux[1].browser, "Arc");
  EXPECT_FALSE(on_linux[1].supported);

  // XDG_CONFIG_HOME counts on Linux when absolute; macOS ignores it.
  struct XdgCase {
    const char* xdg_config_home;
    const char* chromium;
  };
  // An absolute XDG_CONFIG_HOME replaces the home .config folder; an empty or relative value falls
  // back to it.
  for (XdgCase c : {XdgCase{"/x/config", "/x/config/chromium"}, XdgCase{"", "/home/u/.config/chromium"},
                    XdgCase{"relative/config", "/home/u/.config/chromium"}}) {
    SCOPED_TRACE(c.xdg_config_home);
    EXPECT_EQ(browser_folders_for(Os::kLinux, "/home/u", c.xdg_config_home)[4].dir, c.chromium);
  }
  EXPECT_EQ(browser_folders_for(Os::kMacos, "/Users/u", "/x/config")[4].dir, support + "Chromium");

  // Arc has no Linux build: never detected, even with the folder there.
  auto dir = make_temp_dir();
  // Every folder is created, yet index 1 (Arc) is not detected; manifest_dir is the browser folder
  // plus NativeMessagingHosts.
  for (const auto& f : browser_folders_for(Os::kLinux, dir.path())) fs::create_directories(f.dir);
  auto detected = detect_browser_dirs(browser_folders_for(Os::kLinux, dir.path()));
  EXPECT_EQ(detected[0].manifest_dir, dir.path() / ".config/google-chrome/NativeMessagingHosts");
  for (size_t i = 0; i < detected.size(); ++i) EXPECT_EQ(detected[i].detected, i != 1) << i;
}

TEST(NativeMessaging, RegistersOnlyDetectedBrowsers) {
  Home home;
  // Only Arc's folder exists, so only that entry can be detected and written.
  auto folders = browser_folders_for(Os::kMacos, home.dir.path());
  fs::create_directories(folders[1].dir);  // only Arc
  auto dirs = detect_browser_dirs(folders);

  // Statuses cover all five entries, with manifest_path filled even where nothing is written; the
  // NativeMessagingHosts directory is created only for the detected browser.
  auto statuses = register_native_messaging_hosts(dirs, home.host, {kId});
  ASSERT_TRUE(statuses) << statuses.error().full();
  ASSERT_EQ(statuses->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE((*statuses)[i].browser);
    EXPECT_EQ((*statuses)[i].detected, i == 1);
    EXPECT_EQ((*statuses)[i].registered, i == 1);
    EXPECT_EQ((*statuses)[i].manifest_path, home.manifest_of(dirs[i]).string());
    EXPECT_EQ(fs::exists(dirs[i].manifest_dir), i == 1);
  }
  const fs::path manifest = home.manifest_of(dirs[1]);
  EXPECT_EQ(read_file(manifest), *build_native_host_manifest(home.host, {kId}));
  // The manifest is written owner-only (0600) inside a directory created 0700, with exactly the
  // text build_native_host_manifest produces.
  EXPECT_EQ(mode_of(manifest), 0600u);
  EXPECT_EQ(mode_of(dirs[1].manifest_dir), 0700u);

  // Registering again rewrites the same text and makes the file private again.
  fs::permissions(manifest, static_cast<fs::perms>(0644));
  ASSERT_TRUE(register_native_messaging_hosts(dirs, home.host, {kId}));
  EXPECT_EQ(mode_of(manifest), 0600u);
  EXPECT_EQ(read_file(manifest), *build_native_host_manifest(home.host, {kId}));

  // With no registered extension, nothing counts as registered.
  for (const auto& s : inspect_browser_hosts(dirs, home.host, {})) EXPECT_FALSE(s.registered);
}

TEST(NativeMessaging, RefusesBadInputBeforeWritingAnything) {
  Home home;
  auto folders = browser_folders_for(Os::kMacos, home.dir.path());
  fs::create_directories(folders[0].dir);
  auto dirs = detect_browser_dirs(folders);
  write_file(home.dir.path() / "not-exec", "x", 0644);
  struct Case {
    fs::path host;
    std::vector<std::string> ids;
    const char* error;
  };
  // The last case has both a relative host and a bad id and reports invalid_extension_id, so ids
  // are checked before the host.
  for (const Case& c : {Case{home.host, {"bad"}, "invalid_extension_id"},
                        Case{"relative/quorvel-nmh", {kId}, "invalid_nmh_binary"},
                        Case{home.dir.path() / "bin", {kId}, "invalid_nmh_binary"},
                        Case{home.dir.path() / "not-exec", {kId}, "invalid_nmh_binary"},
                        Case{"relative", {"bad"}, "invalid_extension_id"}}) {
    SCOPED_TRACE(c.host);
    auto r = register_native_messaging_hosts(dirs, c.host, c.ids);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The detected Chrome folder gets no manifest directory on any failure.
    EXPECT_FALSE(fs::exists(dirs[0].manifest_dir));
  }
}

TEST(NativeMessaging, LinkedBrowserFolderIsDetectedButNotWritten) {
  Home home;
  auto folders = browser_folders_for(Os::kMacos, home.dir.path());
  fs::create_directories(home.dir.path() / "real-chrome");
  // create_directory_symlink does not create parents, so the parent of Chrome's folder is made
  // first.
  fs::create_directories(folders[0].dir.parent_path());
  fs::create_directory_symlink(home.dir.path() / "real-chrome", folders[0].dir);
  auto dirs = detect_browser_dirs(folders);
  ASSERT_TRUE(dirs[0].detected);
  // The linked folder counts as detected, but writing through it is refused and the link's target
  // stays empty.
  auto r = register_native_messaging_hosts(dirs, home.host, {kId});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsafe source path");
  EXPECT_TRUE(fs::is_empty(home.dir.path() / "real-chrome"));
}

TEST(NativeMessaging, ValidManifestRules) {
  Home home;
  const fs::path dir = home.dir.path() / "hosts";
  const fs::path manifest = dir / "com.quorvel.desktop.json";
  // Builds a valid manifest, applies one change, writes it and validates it against the host and
  // kId.
  auto with = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto doc = *base::json::parse_strict(*build_native_host_manifest(home.host, {kId}));
    change(doc);
    write_file(manifest, doc.dump(), 0600);
    return valid_manifest(manifest, home.host, {kId});
  };
  EXPECT_TRUE(with([](auto&) {}));
  // A path spelled with '//' and '.' still names the host, so paths are compared in normalized
  // form; the description is not checked.
  EXPECT_TRUE(with([&](auto& d) { d["path"] = home.dir.path().string() + "//bin/./quorvel-nmh"; }));
  EXPECT_TRUE(with([](auto& d) { d["description"] = "anything"; }));
  // Origins must match the id list exactly: an extra or a different origin fails, as do another
  // type, name or path, or no path at all.
  EXPECT_FALSE(with([](auto& d) { d["allowed_origins"].push_back("chrome-extension://" + kOtherId + "/"); }));
  EXPECT_FALSE(with([](auto& d) { d["allowed_origins"] = {"chrome-extension://" + kOtherId + "/"}; }));
  EXPECT_FALSE(with([](auto& d) { d["type"] = "sse"; }));
  EXPECT_FALSE(with([](auto& d) { d["name"] = "com.other.host"; }));
  EXPECT_FALSE(with([&](auto& d) { d["path"] = (home.dir.path() / "other-nmh").string(); }));
  EXPECT_FALSE(with([](auto& d) { d.erase("path"); }));

  write_file(manifest, "{not json", 0600);
  EXPECT_FALSE(valid_manifest(manifest, home.host, {kId}));
  write_file(dir / "elsewhere.json", *build_native_host_manifest(home.host, {kId}), 0600);
  fs::remove(manifest);
  // A manifest that is a symlink is refused even though its target holds a valid manifest.
  fs::create_symlink(dir / "elsewhere.json", manifest);
  EXPECT_FALSE(valid_manifest(manifest, home.host, {kId}));
}

TEST(NativeMessaging, RemovesOnlyManifestsNamingAHostWithinTheFolder) {
  Home home;
  const fs::path bin = home.host.parent_path();
  const fs::path backups = home.dir.path() / "data" / "mcp-backups";
  fs::create_directory_symlink(bin, home.dir.path() / "linked-bin");
  const std::string ours = *build_native_host_manifest(home.host, {kId});
  // Each case writes one manifest and asks to remove it only if its path names a host within
  // folder; failed, when set, is the step expected to fail.
  struct Case {
    const char* name;
    std::string text;
    fs::path folder;
    bool removed;
    std::optional<config_edit::Step> failed = std::nullopt;
  };
  // A host counts as within bin through a '//' and '.' spelling or when bin is named through a
  // link, but not when the folder only shares a name prefix like 'bi'; a manifest with no path is
  // kept without failure, while unparsable or non-object text fails at the parse step.
  for (const Case& c : {
           Case{"a host inside", ours, bin, true},
           Case{"a host inside, spelled with // and .",
                *build_native_host_manifest(home.dir.path().string() + "//bin/./quorvel-nmh", {kId}), bin, true},
           Case{"the folder named through a link", ours, home.dir.path() / "linked-bin", true},
           Case{"another copy", *build_native_host_manifest(home.dir.path() / "other" / "quorvel-nmh", {kId}), bin,
                false},
           Case{"a folder whose name only begins the same", ours, home.dir.path() / "bi", false},
           Case{"no path", R"({"name": "com.quorvel.desktop"})", bin, false},
           Case{"not JSON", "{not json", bin, false, config_edit::Step::kParse},
           Case{"not an object", "[]", bin, false, config_edit::Step::kParse},
       }) {
    SCOPED_TRACE(c.name);
    // The same manifest path is reused in every case, so each write replaces the previous case's
    // file.
    const BrowserManifestDir dir{"Chromium", home.dir.path() / "chromium" / "NativeMessagingHosts", true};
    const fs::path manifest = home.manifest_of(dir);
    write_file(manifest, c.text, 0600);
    auto r = remove_host_manifest_within(dir, c.folder, backups);
    ASSERT_EQ(r.taken_out, c.removed);
    ASSERT_EQ(r.failure.has_value(), c.failed.has_value()) << (r.failure ? r.failure->error.full() : "");
    EXPECT_EQ(fs::exists(manifest), !c.removed);
    if (c.failed) {
      EXPECT_EQ(r.failure->step, *c.failed);
      EXPECT_EQ(r.failure->file, manifest);
      EXPECT_EQ(read_file(manifest), c.text) << "left as it was";
    }
    if (!c.removed) {
      EXPECT_TRUE(r.copies.empty());
      continue;
    }
    // A removal leaves exactly one backup in the backups folder, named with kManifestBackupPrefix
    // and holding the original text.
    ASSERT_EQ(r.copies.size(), 1u);
    EXPECT_EQ(r.copies[0].file, manifest);
    EXPECT_EQ(r.copies[0].backup.parent_path(), backups);
    EXPECT_TRUE(r.copies[0].backup.filename().string().starts_with(kManifestBackupPrefix));
    EXPECT_EQ(read_file(r.copies[0].backup), c.text);
  }
  // The Chrome directory was never created, so there is nothing to remove and no failure.
  auto absent = remove_host_manifest_within({"Chrome", home.dir.path() / "chrome" / "NativeMessagingHosts", false},
                                            bin, backups);
  EXPECT_FALSE(absent.taken_out || absent.failure);
}

TEST(NativeMessaging, StatusJson) {
  ExtensionConnectionStatus status;
  status.nmh_binary_path = "quorvel-nmh";
  status.browsers.push_back({"Chromium", "/h/NativeMessagingHosts/com.quorvel.desktop.json", true, false});
  // The host name is written although the status sets no field for it, and the unset extension id
  // and heartbeat write null.
  EXPECT_EQ(base::json::dump_ordered(status.to_json()),
            R"({"hostName":"com.quorvel.desktop","nmhBinaryPath":"quorvel-nmh","extensionId":null,)"
            R"("lastHeartbeatAt":null,"connectedRecently":false,"browsers":[{"browser":"Chromium",)"
            R"("manifestPath":"/h/NativeMessagingHosts/com.quorvel.desktop.json","detected":true,"registered":false}]})");
}

}  // namespace
}  // namespace quorvel::clients
