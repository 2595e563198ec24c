// Per-user folders, for macOS and Linux.
//
// The pure `*_for` functions compute a folder from explicit inputs so both
// platforms' rules are tested everywhere; the others read the environment
// and the password database of the running system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::base::platform {

enum class Os { kMacos, kLinux };

constexpr Os current_os() {
#if defined(__APPLE__)
  return Os::kMacos;
#else
  return Os::kLinux;
#endif
}

// `HOME` when set and not empty, else the user's password-database entry.
std::optional<std::filesystem::path> home_dir();

// The per-user application data folder: `Library/Application Support` in
// the home folder on macOS; on Linux `xdg_data_home` when it is absolute,
// else `.local/share` in the home folder.
std::optional<std::filesystem::path> user_data_dir_for(Os os,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const char* xdg_data_home);
std::optional<std::filesystem::path> user_data_dir();

// The per-user configuration folder on Linux: `xdg_config_home` when it is
// absolute, else `.config` in the home folder.
std::filesystem::path linux_config_dir_for(const std::filesystem::path& home, const char* xdg_config_home);

// An environment variable's value, when set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace quorvel::base::platform
