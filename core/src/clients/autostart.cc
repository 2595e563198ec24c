/*
 * Builds the text of a login autostart file (a LaunchAgent property list on macOS, an XDG desktop
 * entry elsewhere) for an executable, reads back which program such a text starts, and writes,
 * removes or restores the file through config_edit. The builders escape the path (XML entities, or
 * desktop-entry quoting followed by string escapes), and the readers undo the same steps in
 * reverse order, so started_program returns the path given to autostart_text_for. Every read or
 * change of the file runs under config_edit::edit_lock(). save_with_autostart releases that lock
 * while the settings callback runs and takes it again only to roll back.
 */
#include "clients/autostart.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "clients/config_edit.h"

namespace quorvel::clients::autostart {
namespace {

namespace fs = std::filesystem;

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The executable path as text fit for a property list or a desktop entry.
Result<std::string> executable_text(const fs::path& executable) {
  // The native byte form is checked, so the text written holds exactly the path's own bytes.
  const std::string& s = executable.native();
  // is_valid runs first because decode_at needs valid UTF-8.
  if (!base::utf8::is_valid(s)) return fail(kInvalidExecutablePath);
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    // Checked per scalar value so a C1 control is caught in its two-byte form; a line feed, for
    // one, would otherwise split the Exec line.
    if (is_control(base::utf8::decode_at(s, i, &len))) return fail(kInvalidExecutablePath);
    i += len;
  }
  return s;
}

// The five predefined XML entities and the characters they stand for.
constexpr std::pair<char, std::string_view> kXmlEntities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Byte by byte: UTF-8 lead and continuation bytes never equal these ASCII characters and pass
    // through; "A&B" becomes "A&amp;B".
    auto entity = std::ranges::find(kXmlEntities, c, &std::pair<char, std::string_view>::first);
    if (entity == std::end(kXmlEntities)) {
      out += c;
    } else {
      out += entity->second;
    }
  }
  return out;
}

std::string xml_unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // Only the five named entities are turned back, and any other '&' is copied as it stands;
    // table order does not matter since no entity is a prefix of another.
    auto entity = std::ranges::find_if(kXmlEntities, [&](const auto& e) { return text.substr(i).starts_with(e.second); });
    if (entity == std::end(kXmlEntities)) {
      out += text[i++];
    } else {
      out += entity->first;
      i += entity->second.size();
    }
  }
  return out;
}

// One argument of an Exec line: quoted (with ", `, $ and \ escaped inside
// the quotes), "%" doubled against field codes, then every backslash
// doubled again by the escape rule of string values.
std::string exec_argument(std::string_view arg) {
  // Two passes: `/opt/a$b%c` becomes `"/opt/a\$b%%c"` after quoting and `"/opt/a\\$b%%c"` in the
  // file.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass doubles every backslash, those added by the first pass included.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Undoes the escapes of a desktop-entry string value: \s, \n, \t, \r, \\.
std::string string_unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value is kept as a plain character.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (char c = value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      // Any other escaped character, backslash included, stands for itself.
      default: out += c;
    }
  }
  return out;
}

// The value of the `Exec` key of the [Desktop Entry] group, unescaped.
std::optional<std::string> exec_value(std::string_view text) {
  bool in_entry = false;
  // Lines end at LF, with one trailing CR removed; a last line without a line feed is still read.
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      // Every group header switches the search on or off; only keys under [Desktop Entry] count.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    // Keys are compared after trimming Unicode white space, so "TryExec" or "Exec[de]" never
    // match; the first Exec line of the group wins.
    if (!in_entry || eq == std::string_view::npos || base::utf8::trim(line.substr(0, eq)) != "Exec") continue;
    // The value is trimmed and then its string escapes are undone, the reverse of exec_argument's
    // second pass.
    return string_unescaped(base::utf8::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// The first argument of an Exec value: quoted (", `, $ and \ taking a
// backslash inside the quotes) or up to the first space; "%%" is a "%".
std::optional<std::string> first_argument(std::string_view exec) {
  std::string quoted_or_bare;
  if (exec.starts_with('"')) {
    size_t i = 1;
    for (; i < exec.size() && exec[i] != '"'; ++i) {
      // Inside quotes a backslash takes the next character as it is.
      if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
      quoted_or_bare += exec[i];
    }
    // No closing quote: no argument.
    if (i == exec.size()) return std::nullopt;
  } else {
    // Unquoted, the argument runs to the first space, or through the whole value when there is
    // none.
    quoted_or_bare = exec.substr(0, exec.find(' '));
  }
  std::string arg;
  for (size_t i = 0; i < quoted_or_bare.size(); ++i) {
    arg += quoted_or_bare[i];
    // Each "%%" collapses to one "%"; a lone "%" is kept.
    if (quoted_or_bare[i] == '%' && i + 1 < quoted_or_bare.size() && quoted_or_bare[i + 1] == '%') ++i;
  }
  // An empty argument, as from Exec="", names no program.
  if (arg.empty()) return std::nullopt;
  return arg;
}

// Skips white space, then `token`; false when something else comes first.
bool consume(std::string_view text, size_t& pos, std::string_view token) {
  // White space here is only space, tab, CR and LF.
  pos = std::min(text.find_first_not_of(" \t\r\n", pos), text.size());
  if (!text.substr(pos).starts_with(token)) return false;
  pos += token.size();
  return true;
}

// The first string of the property list's `ProgramArguments` array.
std::optional<std::string> first_program_argument(std::string_view text) {
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  // Only the first occurrence of the key is used, wherever it stands in the text.
  size_t pos = text.find(kKey);
  if (pos == std::string_view::npos) return std::nullopt;
  pos += kKey.size();
  // <array> and then <string> must follow the key with nothing but white space between.
  if (!consume(text, pos, "<array>") || !consume(text, pos, "<string>")) return std::nullopt;
  size_t end = text.find("</string>", pos);
  // An empty first string, or one without a closing tag, names no program.
  if (end == std::string_view::npos || end == pos) return std::nullopt;
  return xml_unescaped(text.substr(pos, end - pos));
}

// Called with the edit lock held.
Status write_or_remove(const fs::path& file, const std::optional<std::string>& text) {
  // No text means the file is to be removed.
  return text ? config_edit::atomic_write(file, *text) : config_edit::remove_private_file(file);
}

}  // namespace

std::optional<fs::path> autostart_path_for(base::platform::Os os,
                                           const std::optional<fs::path>& home,
                                           const char* xdg_config_home) {
  if (os == base::platform::Os::kMacos) {
    if (!home) return std::nullopt;
    return *home / "Library" / "LaunchAgents" / (std::string(kLaunchAgentLabel) + ".plist");
  }
  // Only an absolute XDG_CONFIG_HOME counts; an empty or relative one falls back to the home
  // folder.
  if (xdg_config_home && xdg_config_home[0] == '/') {
    return fs::path(xdg_config_home) / "autostart" / kDesktopEntryName;
  }
  if (!home) return std::nullopt;
  return *home / ".config" / "autostart" / kDesktopEntryName;
}

Result<fs::path> autostart_path() {
  // The environment is read at each call.
  auto path = autostart_path_for(base::platform::current_os(), base::platform::home_dir(), std::getenv("XDG_CONFIG_HOME"));
  if (!path) return fail(kMissingHomeDirectory);
  return *path;
}

Result<std::string> launch_agent_plist(const fs::path& executable) {
  auto path = executable_text(executable);
  // The refusal is passed back as it is.
  if (!path) return path;
  // The label is a constant and is written without escaping; only the path is escaped.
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

Result<std::string> autostart_text_for(base::platform::Os os, const fs::path& executable) {
  return os == base::platform::Os::kMacos ? launch_agent_plist(executable)
                                          : desktop_entry(executable);
}

std::optional<fs::path> started_program(base::platform::Os os, std::string_view text) {
  std::optional<std::string> program;
  if (os == base::platform::Os::kMacos) {
    program = first_program_argument(text);
  } else if (auto exec = exec_value(text)) {
    program = first_argument(*exec);
  }
  if (!program) return std::nullopt;
  return fs::path(*program);
}

Result<std::optional<fs::path>> started_program_of(const fs::path& file, base::platform::Os os) {
  std::scoped_lock lock(config_edit::edit_lock());
  auto text = config_edit::read_private_text(file);
  if (!text) return fail(text.error());
  // No file: no program, and not an error.
  if (!*text) return std::optional<fs::path>();
  return started_program(os, **text);
}

config_edit::Removal remove_entry_within(const fs::path& file, const fs::path& folder, base::platform::Os os) {
  using config_edit::Removal;
  using config_edit::Step;
  std::scoped_lock lock(config_edit::edit_lock());
  auto target = config_edit::EditTarget::open(file);
  if (!target) return Removal::stopped(file, Step::kRead, target.error());
  auto snap = target->snapshot();
  if (!snap) return Removal::stopped(file, Step::kRead, snap.error());
  // No file, nothing to remove.
  if (!*snap) return {};
  auto program = started_program(os, (*snap)->text);
  // A text naming no program, or one outside `folder`, is left alone and reported as nothing done.
  if (!program || !base::is_within(*program, folder)) return {};
  // The file is removed only when verify accepts the snapshot taken above under the same lock; a
  // failure of either step is reported as the change step.
  Status removed = target->verify(*snap);
  if (removed) removed = target->remove();
  if (!removed) return Removal::stopped(file, Step::kChange, removed.error());
  Removal out;
  out.taken_out = true;
  return out;
}

Status save_with_autostart(const fs::path& file, const std::optional<fs::path>& executable,
                           const std::function<Status()>& save_settings, base::platform::Os os) {
  std::optional<std::string> previous;
  {
    std::scoped_lock lock(config_edit::edit_lock());
    // The previous text is read and the new one built before anything is written, so a path the
    // builders refuse changes nothing.
    auto read = config_edit::read_private_text(file);
    if (!read) return fail(read.error());
    // nullopt when there was no file, which the rollback turns into a removal.
    previous = std::move(*read);
    std::optional<std::string> text;
    if (executable) {
      auto built = autostart_text_for(os, *executable);
      if (!built) return fail(built.error());
      text = std::move(*built);
    }
    if (auto r = write_or_remove(file, text); !r) return r;
  }
  // Runs with the edit lock released.
  Status saved = save_settings();
  if (saved) return saved;
  // The lock is taken again only for the rollback.
  std::scoped_lock lock(config_edit::edit_lock());
  if (auto rollback = write_or_remove(file, previous); !rollback) {
    return fail(saved.error().message() + "; autostart rollback failed: " + rollback.error().message());
  }
  // After a successful rollback the store's own error is returned.
  return saved;
}

}  // namespace quorvel::clients::autostart
