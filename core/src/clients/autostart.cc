#include "clients/autostart.h"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/utf8.h"
#include "clients/config_edit.h"

namespace quorvel::autostart {
namespace {

namespace fs = std::filesystem;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The executable path as text fit for a property list or a desktop entry.
Result<std::string> executable_text(const fs::path& executable) {
  const std::string& s = executable.native();
  if (!utf8::is_valid(s)) return fail(kInvalidExecutablePath);
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    if (is_control(utf8::decode_at(s, i, &len))) return fail(kInvalidExecutablePath);
    i += len;
  }
  return s;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line: quoted (with ", `, $ and \ escaped inside
// the quotes), "%" doubled against field codes, then every backslash
// doubled again by the escape rule of string values.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Called with the edit lock held.
Status write_or_remove(const fs::path& file, const std::optional<std::string>& text) {
  return text ? config_edit::atomic_write(file, *text) : config_edit::remove_private_file(file);
}

}  // namespace

std::optional<fs::path> autostart_path_for(platform::Os os, const std::optional<fs::path>& home,
                                           const char* xdg_config_home) {
  if (os == platform::Os::kMacos) {
    if (!home) return std::nullopt;
    return *home / "Library" / "LaunchAgents" / (std::string(kLaunchAgentLabel) + ".plist");
  }
  if (xdg_config_home && xdg_config_home[0] == '/') {
    return fs::path(xdg_config_home) / "autostart" / kDesktopEntryName;
  }
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / kDesktopEntryName;
}

Result<fs::path> autostart_path() {
  auto path = autostart_path_for(platform::current_os(), platform::home_dir(), std::getenv("XDG_CONFIG_HOME"));
  if (!path) return fail(kMissingHomeDirectory);
  return *path;
}

Result<std::string> launch_agent_plist(const fs::path& executable) {
  auto path = executable_text(executable);
  if (!path) return path;
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>{}</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>{}</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n",
      kLaunchAgentLabel, xml_escaped(*path));
}

Result<std::string> desktop_entry(const fs::path& executable) {
  auto path = executable_text(executable);
  if (!path) return path;
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quorvel\n"
      "Exec={}\n",
      exec_argument(*path));
}

Result<std::string> autostart_text_for(platform::Os os, const fs::path& executable) {
  return os == platform::Os::kMacos ? launch_agent_plist(executable) : desktop_entry(executable);
}

Status save_with_autostart(const fs::path& file, const std::optional<fs::path>& executable,
                           const std::function<Status()>& save_settings, platform::Os os) {
  std::optional<std::string> previous;
  {
    std::scoped_lock lock(config_edit::edit_lock());
    auto read = config_edit::read_private_text(file);
    if (!read) return fail(read.error());
    previous = std::move(*read);
    std::optional<std::string> text;
    if (executable) {
      auto built = autostart_text_for(os, *executable);
      if (!built) return fail(built.error());
      text = std::move(*built);
    }
    if (auto r = write_or_remove(file, text); !r) return r;
  }
  Status saved = save_settings();
  if (saved) return saved;
  std::scoped_lock lock(config_edit::edit_lock());
  if (auto rollback = write_or_remove(file, previous); !rollback) {
    return fail(saved.error().message() + "; autostart rollback failed: " + rollback.error().message());
  }
  return saved;
}

}  // namespace quorvel::autostart
