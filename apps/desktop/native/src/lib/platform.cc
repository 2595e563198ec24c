/*
 * Builds the platform for the running system and applies the source table: a web chat source skips
 * the installed check and is opened through its address, while a local source goes through its
 * application identity.
 */
#include "platform.h"

#include <cstdlib>

#include "base/platform_paths.h"
#include "platform_linux.h"
#include "platform_macos.h"

namespace quorvel::desktop {
namespace {

// An unset variable gives none, unlike a set but empty one, which gives "".
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

DesktopEnv DesktopEnv::from_process() {
  DesktopEnv env;
  // An unset PATH becomes an empty search path.
  env.path = env_text("PATH").value_or("");
  env.home = base::platform::home_dir();
  env.xdg_data_home = env_text("XDG_DATA_HOME");
  env.xdg_data_dirs = env_text("XDG_DATA_DIRS");
  env.wayland_display = env_text("WAYLAND_DISPLAY");
  env.display = env_text("DISPLAY");
  return env;
}

std::unique_ptr<DesktopPlatform> make_system_platform(DesktopEnv env, ToolLimits limits) {
  // The operating system is known at compile time, so only one of the two factories is ever
  // called.
  if constexpr (base::platform::current_os() == base::platform::Os::kMacos) {
    return make_macos_platform(std::move(env), limits);
  } else {
    return make_linux_platform(std::move(env), limits);
  }
}

bool detect_installed_app(DesktopPlatform& platform, store::SourceId source) {
  if (source.is_cloud()) return true;
  return platform.app_installed(app_identity(source));
}

bool launch_target_app(DesktopPlatform& platform, store::SourceId target,
                       const std::optional<std::string>& injection_token) {
  if (target.is_cloud()) return platform.open_url(web_target_url(target, injection_token));
  return platform.open_app(app_identity(target));
}

}  // namespace quorvel::desktop
