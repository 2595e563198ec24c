/*
 * Builds, checks and removes the browser native-messaging host manifest for Chromium-family
 * browsers. `browser_folders_for` lists each browser's folder for the OS, `detect_browser_dirs`
 * marks which of them exist, and `register_native_messaging_hosts` writes one manifest text into
 * every detected folder under `config_edit::edit_lock()`. It then reports each folder through
 * `inspect_browser_hosts`, which reads every manifest back and validates it against the host path
 * and extension ids. `remove_host_manifest_within` deletes a manifest, after backing it up, only
 * when the host it names lies within a given folder.
 */
#include "clients/native_messaging.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "clients/config_edit.h"
#include "clients/mcp_config.h"

namespace quorvel::clients::native_messaging {

using nlohmann::ordered_json;

namespace {

namespace fs = std::filesystem;

// The manifest's file name is the host name with ".json" appended, the same in every browser
// folder.
std::string manifest_file_name() { return std::string(kHostName) + ".json"; }

std::string allowed_origin(std::string_view id) { return "chrome-extension://" + std::string(id) + "/"; }

// A path's components: "/" first when absolute; empty and "." parts
// dropped, except a "." that begins a relative path.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  bool first = true;
  // Using `<=` lets the part after the last slash, or an empty trailing part, be read once;
  // setting `i = j + 1` past the end stops the loop. For example, "/a//./b" gives ["/", "a", "b"]
  // and "./x" gives [".", "x"].
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // A "." survives only as the first part of a relative path, so "./x" and "x" stay different
    // while "a/./b" equals "a/b".
    if (!part.empty() && (part != "." || (first && out.empty()))) out.emplace_back(part);
    first = false;
    i = j + 1;
  }
  return out;
}

bool origins_match(const nlohmann::ordered_json& origins, const std::vector<std::string>& ids) {
  // Equal sizes plus the two checks make the array and the id list hold the same origins. Ids [A,
  // B] against origins [A, A] fail because B is never found.
  if (!origins.is_array() || origins.size() != ids.size()) return false;
  for (const auto& origin : origins) {
    bool known = origin.is_string() && std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                   return valid_extension_id(id) && origin == allowed_origin(id);
                 });
    if (!known) return false;
  }
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::find(origins.begin(), origins.end(), allowed_origin(id)) != origins.end();
  });
}

bool host_matches(const nlohmann::ordered_json& path, const fs::path& host_path) {
  if (!path.is_string()) return false;
  const std::string& text = path.get_ref<const std::string&>();
  // The comparison is by components, so "/opt//q/./h" matches "/opt/q/h". It does not resolve ".."
  // or links, and it also requires the named file to be executable.
  return !base::utf8::trim(text).empty() && components(text) == components(host_path.native()) &&
         is_executable_host(fs::path(text));
}

}  // namespace

ordered_json BrowserHostStatus::to_json() const {
  return ordered_json{
      {"browser", browser}, {"manifestPath", manifest_path}, {"detected", detected}, {"registered", registered}};
}

ordered_json ExtensionConnectionStatus::to_json() const {
  ordered_json out;
  out["hostName"] = host_name;
  out["nmhBinaryPath"] = nmh_binary_path;
  // Absent values are written as JSON null rather than left out, so the key set is always the
  // same.
  out["extensionId"] = extension_id ? ordered_json(*extension_id) : ordered_json(nullptr);
  out["lastHeartbeatAt"] = last_heartbeat_at ? ordered_json(*last_heartbeat_at) : ordered_json(nullptr);
  out["connectedRecently"] = connected_recently;
  out["browsers"] = ordered_json::array();
  for (const auto& b : browsers) out["browsers"].push_back(b.to_json());
  return out;
}

std::vector<BrowserFolder> browser_folders_for(base::platform::Os os, const fs::path& home, const char* xdg_config_home) {
  // On macOS every browser folder is under Library/Application Support. Elsewhere the base is
  // derived from `home` and `xdg_config_home` by `linux_config_dir_for`.
  if (os == base::platform::Os::kMacos) {
    const fs::path base = home / "Library" / "Application Support";
    return {
        {"Google Chrome", base / "Google" / "Chrome"},
        {"Arc", base / "Arc" / "User Data"},
        {"Brave", base / "BraveSoftware" / "Brave-Browser"},
        {"Microsoft Edge", base / "Microsoft Edge"},
        {"Chromium", base / "Chromium"},
    };
  }
  const fs::path base = base::platform::linux_config_dir_for(home, xdg_config_home);
  return {
      {"Google Chrome", base / "google-chrome"},
      {"Arc", base / "Arc" / "User Data", false},
      {"Brave", base / "BraveSoftware" / "Brave-Browser"},
      {"Microsoft Edge", base / "microsoft-edge"},
      {"Chromium", base / "chromium"},
  };
}

std::vector<BrowserManifestDir> detect_browser_dirs(const std::vector<BrowserFolder>& folders) {
  std::vector<BrowserManifestDir> out;
  for (const auto& f : folders) {
    struct stat st;
    // `stat` follows links, so a linked browser folder counts. The manifest folder is listed even
    // when the browser is not detected.
    bool detected = f.supported && ::stat(f.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::string(f.browser), f.dir / kManifestDirName, detected});
  }
  return out;
}

std::vector<BrowserManifestDir> default_browser_dirs() {
  auto home = base::platform::home_dir();
  // Without a home folder no browser folder can be located, so the list is empty.
  if (!home) return {};
  return detect_browser_dirs(browser_folders_for(base::platform::current_os(), *home, std::getenv("XDG_CONFIG_HOME")));
}

fs::path manifest_path(const BrowserManifestDir& dir) { return dir.manifest_dir / manifest_file_name(); }

bool valid_extension_id(std::string_view id) {
  // A valid id is exactly 32 characters, each in the range 'a' to 'p'.
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool is_executable_host(const fs::path& path) { return base::is_executable_file(path); }

Result<std::string> build_native_host_manifest(const fs::path& host_path,
                                               const std::vector<std::string>& extension_ids) {
  // An empty id list or any invalid id fails before a manifest is produced, so registration writes
  // nothing.
  if (extension_ids.empty()) return fail("extension_id_required");
  ordered_json origins = ordered_json::array();
  for (const auto& id : extension_ids) {
    if (!valid_extension_id(id)) return fail("invalid_extension_id");
    origins.push_back(allowed_origin(id));
  }
  ordered_json manifest = {
      {"allowed_origins", std::move(origins)},
      {"description", kDescription},
      {"name", kHostName},
      {"path", base::utf8::repair(host_path.native())},
      {"type", "stdio"},
  };
  // `pretty_json` sorts the keys, so the output does not depend on the order listed above.
  return mcp_config::pretty_json(manifest);
}

bool valid_manifest(const fs::path& manifest_path, const fs::path& host_path,
                    const std::vector<std::string>& extension_ids) {
  auto text = config_edit::read_private_text(manifest_path);
  // A read error or a missing file (an empty inner value) both count as not valid.
  if (!text || !*text) return false;
  auto doc = base::json::parse_strict(**text);
  if (!doc || !doc->is_object()) return false;
  auto field = [&](const char* key) {
    auto it = doc->find(key);
    return it == doc->end() ? ordered_json() : *it;
  };
  // An empty id list is never valid, matching `build_native_host_manifest`, which refuses to build
  // one.
  return field("name") == kHostName && field("type") == "stdio" && !extension_ids.empty() &&
         origins_match(field("allowed_origins"), extension_ids) && host_matches(field("path"), host_path);
}

std::vector<BrowserHostStatus> inspect_browser_hosts(const std::vector<BrowserManifestDir>& dirs,
                                                     const fs::path& host_path,
                                                     const std::vector<std::string>& extension_ids) {
  std::vector<BrowserHostStatus> out;
  for (const auto& dir : dirs) {
    fs::path manifest = manifest_path(dir);
    // Every folder gets a status, detected or not; `registered` comes only from reading the file
    // back.
    out.push_back({dir.browser, base::utf8::repair(manifest.native()), dir.detected,
                   valid_manifest(manifest, host_path, extension_ids)});
  }
  return out;
}

Result<std::vector<BrowserHostStatus>> register_native_messaging_hosts(
    const std::vector<BrowserManifestDir>& dirs, const fs::path& host_path,
    const std::vector<std::string>& extension_ids) {
  auto manifest = build_native_host_manifest(host_path, extension_ids);
  if (!manifest) return fail(manifest.error());
  // The host is checked before taking the lock, so an unusable binary leaves every folder
  // untouched.
  if (!is_executable_host(host_path)) return fail("invalid_nmh_binary");
  {
    std::scoped_lock lock(config_edit::edit_lock());
    for (const auto& dir : dirs) {
      if (!dir.detected) continue;
      // The first failed write returns at once; manifests already written to earlier folders stay
      // in place.
      if (auto r = config_edit::atomic_write(manifest_path(dir), *manifest); !r) {
        return fail(r.error());
      }
    }
  }
  // The returned statuses come from re-reading the files after the lock is released, not from the
  // writes' results.
  return inspect_browser_hosts(dirs, host_path, extension_ids);
}

Result<std::optional<fs::path>> host_named_in(std::string_view text) {
  auto doc = base::json::parse_strict(text);
  if (!doc) return fail(Error::wrap("invalid_json", doc.error()));
  if (!doc->is_object()) return fail(Error::wrap("invalid_json", Error("the root is not an object")));
  auto path = doc->find("path");
  // A missing or non-string "path" is not an error: the result is none, and removal leaves the
  // file alone.
  if (path == doc->end() || !path->is_string()) return std::nullopt;
  return fs::path(path->get_ref<const std::string&>());
}

config_edit::Removal remove_host_manifest_within(const BrowserManifestDir& dir, const fs::path& folder,
                                                 const fs::path& backup_dir) {
  using config_edit::Removal;
  using config_edit::Step;
  std::scoped_lock lock(config_edit::edit_lock());
  const fs::path path = manifest_path(dir);
  auto target = config_edit::EditTarget::open(path);
  if (!target) return Removal::stopped(path, Step::kRead, target.error());
  auto snap = target->snapshot();
  if (!snap) return Removal::stopped(path, Step::kRead, snap.error());
  // No manifest file means nothing to remove, so the result is an empty removal.
  if (!*snap) return {};
  auto host = host_named_in((*snap)->text);
  if (!host) return Removal::stopped(path, Step::kParse, host.error());
  // A manifest naming no host, or a host outside `folder`, is left as it was.
  if (!*host || !base::is_within(**host, folder)) return {};
  // The backup is made before any change; its failure names the backup folder, not the manifest.
  auto kept = config_edit::backup(*snap, backup_dir, kManifestBackupPrefix);
  if (!kept) return Removal::stopped(backup_dir, Step::kChange, kept.error());
  Removal out;
  if (*kept) out.copies.push_back({path, **kept});
  // The file is checked against the snapshot first and removed only when that check succeeds.
  Status removed = target->verify(*snap);
  if (removed) removed = target->remove();
  if (!removed) {
    // A failed removal still returns the backup copy already recorded in `copies`.
    out.failure = Removal::Failure{path, Step::kChange, removed.error()};
    return out;
  }
  out.taken_out = true;
  return out;
}

}  // namespace quorvel::clients::native_messaging
