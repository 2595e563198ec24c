// The application configuration the shell runs with.
//
// Every value is fixed when the executable is built: the identity, the one
// window "main", the page policy (csp.h), the embedded page files
// (page_files.h) and the default window icon, 32 x 32 pixels of 8-bit RGBA
// (the tray icon too). `build_app_config` decompresses the page files once
// and fails only when the embedded files are damaged.
//
// `build_app_config_on_own_thread` builds it on a thread of its own with an
// 8 MiB stack and waits for it. It fails with "unable to create thread with
// 8MiB stack" and the system's reason when the thread cannot start, or with
// the line that reports a configuration that failed during its creation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "page_files.h"

namespace quorvel::desktop {

inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kApplicationId = "com.quorvel.desktop";
inline constexpr std::string_view kPackageName = "quorvel-desktop";

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Quorvel";
  std::string_view content = "index.html";
  int width = 1220;
  int height = 800;
  int min_width = 940;
  int min_height = 620;
};

struct WindowIcon {
  static constexpr int kSize = 32;
  std::array<uint8_t, kSize * kSize * 4> rgba;
};

struct AppConfig {
  WindowConfig window;
  PageFiles page;
  WindowIcon icon;
};

inline constexpr size_t kConfigThreadStack = size_t{8} << 20;

Result<AppConfig> build_app_config();
Result<AppConfig> build_app_config_on_own_thread();

// The brand mark: a disc in the accent colour on a clear background.
WindowIcon default_window_icon();

}  // namespace quorvel::desktop
