// Registering `quorvel-nmh` as the native-messaging host of Chromium-family
// browsers.
//
// The host manifest for `com.quorvel.desktop` names the host executable and
// the allowed extension origins. It is written, through the safe-editing
// protocol of config_edit.h and under `config_edit::edit_lock()`, into the
// `NativeMessagingHosts` folder of every browser whose profile folder
// exists, and read back to tell whether a browser holds a valid
// registration. Browser folders: on macOS below `Library/Application
// Support` (Chrome, Arc, Brave, Edge, Chromium); on Linux below
// XDG_CONFIG_HOME when it is absolute, else `.config` (Arc has no Linux
// build and is never detected there).
//
// `remove_host_manifest_within` takes out a manifest that names a host
// inside a given folder (an installation being removed), keeping a copy of
// it in a backup folder first; `host_named_in` reads which host a
// manifest's text names.
//
// Errors: "extension_id_required", "invalid_extension_id",
// "invalid_nmh_binary", or a file error of config_edit.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform_paths.h"
#include "clients/config_edit.h"
#include "store/model.h"

namespace quorvel::clients::native_messaging {

inline constexpr std::string_view kHostName = "com.quorvel.desktop";
inline constexpr std::string_view kDescription = "Quorvel Desktop local-only Native Messaging Host";
inline constexpr std::string_view kManifestDirName = "NativeMessagingHosts";

// One browser: its display name, its manifest folder, and whether its
// profile folder exists (symbolic links followed).
struct BrowserManifestDir {
  std::string browser;
  std::filesystem::path manifest_dir;
  bool detected = false;
};

// What the interface is told about one browser.
struct BrowserHostStatus {
  std::string browser;
  std::string manifest_path;
  bool detected = false;
  bool registered = false;

  nlohmann::ordered_json to_json() const;
};

// The state of the browser bridge shown to the interface.
struct ExtensionConnectionStatus {
  std::string host_name{kHostName};
  std::string nmh_binary_path;
  std::optional<std::string> extension_id;
  std::optional<int64_t> last_heartbeat_at;
  bool connected_recently = false;
  std::vector<BrowserHostStatus> browsers;

  nlohmann::ordered_json to_json() const;
};

// A browser's profile folder, and whether that browser exists on the platform.
struct BrowserFolder {
  std::string_view browser;
  std::filesystem::path dir;
  bool supported = true;
};

// The five browsers' profile folders for a user whose home is `home` (and
// whose XDG_CONFIG_HOME is `xdg_config_home`, read on Linux only), in the
// order Chrome, Arc, Brave, Edge, Chromium. Pure.
std::vector<BrowserFolder> browser_folders_for(base::platform::Os os,
                                               const std::filesystem::path& home,
                                               const char* xdg_config_home = nullptr);
// Those folders with detection: a supported browser whose folder is a directory.
std::vector<BrowserManifestDir> detect_browser_dirs(const std::vector<BrowserFolder>& folders);
// The running system's browsers; empty without a home folder.
std::vector<BrowserManifestDir> default_browser_dirs();

// Exactly 32 bytes, each a lower-case letter a to p.
bool valid_extension_id(std::string_view id);
// An absolute path to a regular file (symbolic links followed) with an
// execute bit.
bool is_executable_host(const std::filesystem::path& path);

Result<std::string> build_native_host_manifest(const std::filesystem::path& host_path,
                                               const std::vector<std::string>& extension_ids);
// Whether the manifest at `manifest_path` registers `host_path` for exactly
// `extension_ids`. Every failure is false.
bool valid_manifest(const std::filesystem::path& manifest_path, const std::filesystem::path& host_path,
                    const std::vector<std::string>& extension_ids);

std::vector<BrowserHostStatus> inspect_browser_hosts(const std::vector<BrowserManifestDir>& dirs,
                                                     const std::filesystem::path& host_path,
                                                     const std::vector<std::string>& extension_ids);
// Writes the manifest into every detected browser (creating its manifest
// folder), stopping at the first failure; then inspects all browsers.
Result<std::vector<BrowserHostStatus>> register_native_messaging_hosts(
    const std::vector<BrowserManifestDir>& dirs, const std::filesystem::path& host_path,
    const std::vector<std::string>& extension_ids);

inline constexpr std::string_view kManifestBackupPrefix = "native-messaging-";

// The browser's host manifest file in its manifest folder.
std::filesystem::path manifest_path(const BrowserManifestDir& dir);

// The host a manifest's text names in `path`; none when it names none.
// Text that is not a JSON object fails with "invalid_json" and the cause.
Result<std::optional<std::filesystem::path>> host_named_in(std::string_view text);

// Removes the browser's host manifest when its `path` lies within `folder`
// (base/files.h `is_within`), after keeping a copy named
// `kManifestBackupPrefix` and 6 letters and digits in `backup_dir`. No
// manifest, or one naming a host elsewhere, is nothing to do. A manifest
// that cannot be read (a path the safe-editing protocol refuses) or is not
// a JSON object is left as it is and is the failure.
config_edit::Removal remove_host_manifest_within(const BrowserManifestDir& dir, const std::filesystem::path& folder,
                                                 const std::filesystem::path& backup_dir);

}  // namespace quorvel::clients::native_messaging
