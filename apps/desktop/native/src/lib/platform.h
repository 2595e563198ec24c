// What the desktop commands ask of the operating system.
//
// DesktopPlatform is the small interface the commands call (tests give a
// fake): whether an application is installed, opening it, opening a web
// address in the default browser, and copying a text to the clipboard.
// Each answer is a plain yes or no; nothing here reports an error. Every
// tool the system implementations start runs under a bound (ToolLimits);
// a tool that overruns it counts as "not installed" or as a failure.
//
// `detect_installed_app` and `launch_target_app` apply the per-source
// table of platform_apps.h: a web chat service counts as installed without
// asking, and is opened at its start page with the injection token in the
// address fragment.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform_apps.h"
#include "store/model.h"

namespace quorvel::desktop {

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  virtual bool app_installed(const AppIdentity& app) = 0;
  virtual bool open_app(const AppIdentity& app) = 0;
  virtual bool open_url(std::string_view url) = 0;
  virtual bool copy_to_clipboard(std::string_view text) = 0;
};

// How long each kind of tool may run.
struct ToolLimits {
  std::chrono::milliseconds probe{3000};    // installed-application queries
  std::chrono::milliseconds launch{10000};  // opening an application or address
  std::chrono::milliseconds copy{10000};    // the clipboard tool
};

// The environment the platform layer reads, taken once at start-up.
struct DesktopEnv {
  std::string path;  // PATH: where the tools are looked up
  std::optional<std::filesystem::path> home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_data_dirs;
  std::optional<std::string> wayland_display;
  std::optional<std::string> display;

  static DesktopEnv from_process();
};

// The platform of the running system (macOS or Linux).
std::unique_ptr<DesktopPlatform> make_system_platform(DesktopEnv env, ToolLimits limits = {});

// True for a web chat service; else whether the source's application is
// installed.
bool detect_installed_app(DesktopPlatform& platform, store::SourceId source);

// Opens the target: a local source's application, or a web chat service's
// start page (with "#quorvel_inject=" and the token when there is one).
bool launch_target_app(DesktopPlatform& platform, store::SourceId target,
                       const std::optional<std::string>& injection_token);

}  // namespace quorvel::desktop
