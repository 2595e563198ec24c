/*
 * Finds the user's home, data and configuration folders from environment variables, with the
 * password database as the fallback for the home folder, and reads environment values only when
 * they are valid UTF-8.
 */
#include "base/platform_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/utf8.h"

namespace quorvel::base::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  // sysconf returns -1 when the system gives no bound, and a 16384-byte buffer is used then.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r can return 0 with out left null when the uid has no entry; an empty pw_dir also
  // counts as none.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir) {
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir_for(Os os,
                                                       const std::optional<std::filesystem::path>& home,
                                                       const char* xdg_data_home) {
  if (os == Os::kMacos) {
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support";
  }
  // A relative XDG_DATA_HOME is ignored and the home folder's .local/share is used instead.
  if (xdg_data_home && *xdg_data_home && xdg_data_home[0] == '/') {
    return std::filesystem::path(xdg_data_home);
  }
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<std::filesystem::path> user_data_dir() {
  return user_data_dir_for(current_os(), home_dir(), std::getenv("XDG_DATA_HOME"));
}

std::filesystem::path linux_config_dir_for(const std::filesystem::path& home, const char* xdg_config_home) {
  if (xdg_config_home && xdg_config_home[0] == '/') return std::filesystem::path(xdg_config_home);
  return home / ".config";
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace quorvel::base::platform
