#include "platform_linux.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#if defined(QUORVEL_HAVE_GIO)
#include <dlfcn.h>
#include <gio/gdesktopappinfo.h>
#endif

#include "base/platform_paths.h"
#include "platform_tools.h"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";
// How long opening an address may hold up the window (see `open_url`).
constexpr std::chrono::milliseconds kForegroundLauncherWait{2000};

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

bool on_path(const DesktopEnv& env, std::string_view program) {
  return base::subprocess::find_program(program, env.path).has_value();
}

class LinuxPlatform final : public DesktopPlatform {
 public:
  LinuxPlatform(DesktopEnv env, ToolLimits limits) : env_(std::move(env)), limits_(limits) {}

  bool app_installed(const AppIdentity& app) override {
    for (std::string_view id : app.desktop_ids) {
      if (find_desktop_entry(env_, id)) return true;
    }
    for (std::string_view exe : app.executables) {
      if (on_path(env_, exe)) return true;
    }
    return false;
  }

  bool open_app(const AppIdentity& app) override {
    for (std::string_view id : app.desktop_ids) {
      auto entry = find_desktop_entry(env_, id);
      if (entry && launch_desktop_entry(*entry)) return true;
    }
    return false;
  }

  // xdg-open hands the address to the desktop's opener and exits, except
  // where it runs the browser itself and stays with it in the foreground.
  // Failures (no handler, a bad address) end it at once, so a launcher
  // still running after a short wait has started the browser: it is left
  // running and counts as opened, and the window is not held up longer.
  bool open_url(std::string_view url) override {
    base::subprocess::RunOptions options =
        tool_options(env_, std::min(limits_.launch, kForegroundLauncherWait));
    options.leave_running_on_timeout = true;
    auto run = base::subprocess::run({"xdg-open", std::string(url)}, options);
    return run && (run->succeeded() || run->ending == base::subprocess::Ending::kTimedOut);
  }

  bool copy_to_clipboard(std::string_view text) override {
    auto command = clipboard_command(env_);
    if (!command) return false;
    return pipe_to_tool(*command, text, tool_options(env_, limits_.copy));
  }

 private:
  const DesktopEnv env_;
  const ToolLimits limits_;
};

}  // namespace

std::vector<fs::path> application_dirs(const DesktopEnv& env) {
  std::vector<fs::path> dirs;
  auto data_home =
      base::platform::user_data_dir_for(base::platform::Os::kLinux, env.home,
                                        env.xdg_data_home ? env.xdg_data_home->c_str() : nullptr);
  if (data_home) dirs.push_back(*data_home / "applications");

  std::string_view list = is_set(env.xdg_data_dirs) ? *env.xdg_data_dirs : kDefaultDataDirs;
  while (!list.empty()) {
    size_t colon = list.find(':');
    fs::path dir(list.substr(0, colon));
    list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    if (dir.is_absolute()) dirs.push_back(dir / "applications");
  }
  return dirs;
}

std::optional<fs::path> find_desktop_entry(const DesktopEnv& env, std::string_view desktop_id) {
  for (const fs::path& dir : application_dirs(env)) {
    fs::path candidate = dir / desktop_id;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> clipboard_command(const DesktopEnv& env) {
  if (is_set(env.wayland_display) && on_path(env, "wl-copy")) {
    return std::vector<std::string>{"wl-copy"};
  }
  if (!is_set(env.display)) return std::nullopt;
  if (on_path(env, "xclip")) return std::vector<std::string>{"xclip", "-selection", "clipboard"};
  if (on_path(env, "xsel")) return std::vector<std::string>{"xsel", "--clipboard", "--input"};
  return std::nullopt;
}

#if defined(QUORVEL_HAVE_GIO)
namespace {

// The GIO calls a launch makes. GIO (with GObject and GLib) is loaded on the
// first launch instead of with the program: loading it would slow every
// start of a short command-line process, and only opening an application
// uses it. The library stays loaded.
struct GioLauncher {
  decltype(&g_desktop_app_info_new_from_filename) new_from_filename = nullptr;
  decltype(&g_app_info_launch) launch = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
};

template <typename Fn>
bool find_symbol(void* lib, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(::dlsym(lib, name));
  return *out != nullptr;
}

std::optional<GioLauncher> load_gio() {
  void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (lib == nullptr) return std::nullopt;
  GioLauncher gio;
  const bool found =
      find_symbol(lib, "g_desktop_app_info_new_from_filename", &gio.new_from_filename) &&
      find_symbol(lib, "g_app_info_launch", &gio.launch) &&
      find_symbol(lib, "g_error_free", &gio.error_free) &&
      find_symbol(lib, "g_object_unref", &gio.object_unref);
  return found ? std::optional(gio) : std::nullopt;
}

}  // namespace

bool launch_desktop_entry(const fs::path& entry) {
  const auto gio = load_gio();
  if (!gio) return false;
  GDesktopAppInfo* info = gio->new_from_filename(entry.c_str());
  if (info == nullptr) return false;
  GError* error = nullptr;
  // GIO starts the program through an intermediate child that it reaps, so
  // the application is not our child and leaves no zombie. A desktop
  // application information object is an application information object.
  gboolean launched = gio->launch(reinterpret_cast<GAppInfo*>(info), nullptr, nullptr, &error);
  if (error != nullptr) gio->error_free(error);
  gio->object_unref(info);
  return launched;
}
#else
bool launch_desktop_entry(const fs::path&) { return false; }
#endif

std::unique_ptr<DesktopPlatform> make_linux_platform(DesktopEnv env, ToolLimits limits) {
  return std::make_unique<LinuxPlatform>(std::move(env), limits);
}

}  // namespace quorvel::desktop
