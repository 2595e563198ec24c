/*
 * Adds, removes and checks this program's MCP server entry in each agent's configuration. Codex is
 * edited as TOML through toml_splice, Antigravity as one JSON file, and the remaining clients as a
 * pair of JSON files, the server entry and the tool permissions, committed together by
 * commit_pair. Every public edit runs under edit_lock, records the copies it kept and the file it
 * was at in an EditLog, and on failure reports the state read afresh by configured_locked. The
 * check requires an executable command whose arguments mcp_arguments::parse accepts and which
 * names this store, and may rewrite a checked file to a private mode on the way.
 */
#include "clients/mcp_config.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/platform_paths.h"
#include "base/utf8.h"
#include "clients/mcp_arguments.h"
#include "clients/toml_splice.h"
#include "sources/source_paths.h"
#include "store/db.h"

namespace quorvel::clients::mcp_config {
namespace {

namespace fs = std::filesystem;
using config_edit::EditError;
using config_edit::EditErrorCode;
using config_edit::EditResult;
using config_edit::EditTarget;
using config_edit::Snapshot;
using Backup = std::optional<fs::path>;

// The tool names granted in the permissions files; each permission entry is the client's prefix
// followed by one of these names.
constexpr std::array<std::string_view, 2> kTools = {"find_context", "get_context_pack"};

// Paths become UTF-8 text, repaired where the native bytes are invalid, before going into JSON or
// TOML.
std::string lossy(const fs::path& p) { return base::utf8::repair(p.native()); }

EditError invalid_json(Error cause) {
  return {EditErrorCode::kInvalidJson, Error::wrap("invalid_json", cause), std::nullopt};
}
EditError invalid_json() { return {EditErrorCode::kInvalidJson, Error("invalid_json"), std::nullopt}; }
std::unexpected<EditError> io(Error e) { return std::unexpected(EditError::io(std::move(e))); }

}  // namespace

// Any client other than the three named, Codex included, maps to the Codex TOML file.
const fs::path& server_file(store::SourceId client, const ClientConfigPaths& paths) {
  switch (client.value()) {
    case store::SourceId::kClaudeCode: return paths.claude_json;
    case store::SourceId::kAntigravity: return paths.antigravity_config;
    case store::SourceId::kCursor: return paths.cursor_mcp;
    default: return paths.codex_config;
  }
}

// Codex and Antigravity have no permissions file.
std::optional<fs::path> permissions_file(store::SourceId client, const ClientConfigPaths& paths) {
  switch (client.value()) {
    case store::SourceId::kClaudeCode: return paths.claude_settings;
    case store::SourceId::kCursor: return paths.cursor_permissions;
    default: return std::nullopt;
  }
}

namespace {

// JSON documents -----------------------------------------------------------

// A file's JSON object; blank text is an empty object.
EditResult<nlohmann::ordered_json> json_object(std::string_view text) {
  // Whitespace-only text counts as an empty object rather than invalid JSON; a strict-parse error
  // or a root that is not an object is invalid_json.
  if (base::utf8::trim(text).empty()) return nlohmann::ordered_json::object();
  auto doc = base::json::parse_strict(text);
  if (!doc) return std::unexpected(invalid_json(doc.error()));
  if (!doc->is_object()) return std::unexpected(invalid_json(Error("the root is not an object")));
  return std::move(*doc);
}

// The same of a snapshot; no file is an empty object.
EditResult<nlohmann::ordered_json> json_object(const Snapshot& snap) {
  return snap ? json_object(snap->text) : nlohmann::ordered_json::object();
}

// Args always begin with --client and the id, adding --db and the store path only when one is
// given; with_type adds "type": "stdio" for clients whose entry carries it.
nlohmann::ordered_json server_object(const fs::path& mcp_binary, std::string_view client_id, bool with_type,
                                     const std::optional<fs::path>& store_db) {
  auto args = nlohmann::ordered_json::array({"--client", std::string(client_id)});
  if (store_db) {
    args.push_back("--db");
    args.push_back(lossy(*store_db));
  }
  nlohmann::ordered_json server = {
      {"command", lossy(mcp_binary)},
      {"args", std::move(args)},
  };
  if (with_type) server["type"] = "stdio";
  return server;
}

// Claude Code permissions read "mcp__", the entry name and "__" before a tool name; Cursor's read
// the entry name and ":".
std::string permission_prefix(store::SourceId client) {
  return client == store::SourceId::kClaudeCode ? "mcp__" + std::string(kEntryName) + "__"
                                         : std::string(kEntryName) + ":";
}

// The permission list of Claude Code (`permissions.allow`) or Cursor
// (`mcpAllowlist`); created when `create`, else nullptr when missing.
EditResult<nlohmann::ordered_json*> permission_list(store::SourceId client, nlohmann::ordered_json& doc, bool create) {
  // For Claude Code the list lives under permissions.allow, for Cursor at mcpAllowlist on the
  // root; a missing level is created only when `create`, and a level of the wrong JSON type is
  // invalid_json rather than replaced.
  nlohmann::ordered_json* holder = &doc;
  if (client == store::SourceId::kClaudeCode) {
    if (!doc.contains("permissions")) {
      if (!create) return nullptr;
      doc["permissions"] = nlohmann::ordered_json::object();
    }
    holder = &doc["permissions"];
    if (!holder->is_object()) return std::unexpected(invalid_json());
  }
  const char* key = client == store::SourceId::kClaudeCode ? "allow" : "mcpAllowlist";
  if (!holder->contains(key)) {
    if (!create) return nullptr;
    (*holder)[key] = nlohmann::ordered_json::array();
  }
  nlohmann::ordered_json* list = &(*holder)[key];
  if (!list->is_array()) return std::unexpected(invalid_json());
  return list;
}

// The permissions file's new text: both entries added, or every entry of
// this server removed.
EditResult<std::string> permissions_json(store::SourceId client, const Snapshot& previous,
                                         bool add) {
  // Removal passes create as false, so a document without the list comes back reformatted but
  // otherwise unchanged.
  auto doc = json_object(previous);
  if (!doc) return std::unexpected(doc.error());
  auto list = permission_list(client, *doc, add);
  if (!list) return std::unexpected(list.error());
  const std::string prefix = permission_prefix(client);
  if (add) {
    for (std::string_view tool : kTools) {
      std::string entry = prefix + std::string(tool);
      // An entry is added only if absent, so configuring twice leaves one copy of each.
      if (std::find((*list)->begin(), (*list)->end(), entry) == (*list)->end()) (*list)->push_back(entry);
    }
  } else if (*list) {
    auto& items = **list;
    // Removal drops every string with this server's prefix, tools beyond the two included, and
    // leaves non-string items alone.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const nlohmann::ordered_json& v) {
                                 return v.is_string() && v.get_ref<const std::string&>().starts_with(prefix);
                               }),
                items.end());
  }
  // The whole document is reprinted by pretty_json, so keys come out sorted even where nothing
  // changed.
  return pretty_json(*doc);
}

// Writing ------------------------------------------------------------------

// What an edit did before it ended: every copy it kept, and the file it
// was working on (the backup folder while keeping a copy), which is the
// one at fault when it fails.
struct EditLog {
  std::vector<config_edit::KeptCopy> copies;
  // Set before each step so a failure can name the file, or the backup folder, it happened at.
  fs::path at;
};

// Keeps a copy of `file`'s snapshot in the backup folder (none of an absent
// file) and logs it.
Result<Backup> keep_copy(const Snapshot& snap, const fs::path& file, const fs::path& backup_dir,
                         std::string_view prefix, EditLog& log) {
  // While the copy is made `at` names the backup folder, so a backup failure is blamed on it;
  // afterwards it returns to the file.
  log.at = backup_dir;
  auto kept = config_edit::backup(snap, backup_dir, prefix);
  if (!kept) return fail(kept.error());
  // An absent file yields no path and no log entry.
  if (*kept) log.copies.push_back({file, **kept});
  log.at = file;
  return *kept;
}

// Backs up `snap` and installs `text` against it; a failure after the
// backup carries it.
EditResult<Backup> write_back(EditTarget& target, const Snapshot& snap, const std::string& text,
                              const fs::path& backup_dir, std::string_view prefix, EditLog& log) {
  // The copy is made before any write, so even a failed install leaves the old text saved, and
  // with_backup adds its path to that failure.
  auto kept = keep_copy(snap, target.path(), backup_dir, prefix, log);
  if (!kept) return io(kept.error());
  auto installed = [&]() -> EditResult<void> {
    auto temp = target.private_temp(text, snap);
    if (!temp) return io(temp.error());
    if (auto r = target.install(std::move(*temp), snap); !r) return io(r.error());
    return {};
  }();
  if (auto r = config_edit::with_backup(std::move(installed), *kept); !r) return std::unexpected(r.error());
  return *kept;
}

EditResult<Backup> configure_codex(const fs::path& mcp_binary, const ClientConfigPaths& paths, EditLog& log) {
  log.at = paths.codex_config;
  auto target = EditTarget::open(paths.codex_config);
  if (!target) return io(target.error());
  auto snap = target->snapshot();
  if (!snap) return io(snap.error());
  std::optional<std::string> db;
  if (paths.store_db) db = lossy(*paths.store_db);
  // An absent config is edited as empty text, so set_entry's output becomes the new file.
  auto text = toml_splice::set_entry(*snap ? (*snap)->text : "", lossy(mcp_binary), db);
  if (!text) return std::unexpected(text.error());
  return write_back(*target, *snap, *text, paths.backup_dir, "codex-config-", log);
}

EditResult<Backup> remove_codex(const ClientConfigPaths& paths, EditLog& log) {
  log.at = paths.codex_config;
  auto target = EditTarget::open(paths.codex_config);
  if (!target) return io(target.error());
  auto snap = target->snapshot();
  if (!snap) return io(snap.error());
  // No Codex config means nothing to remove and no backup.
  if (!*snap) return Backup();
  auto text = toml_splice::remove_entry((*snap)->text);
  if (!text) return std::unexpected(text.error());
  auto kept = write_back(*target, *snap, *text, paths.backup_dir, "codex-config-", log);
  if (!kept) return kept;
  // Read the file back as the client will.
  auto check = [&]() -> EditResult<void> {
    // A fresh snapshot by path must still exist and no longer hold the entry; either failure, or a
    // parse error, carries the backup made before the write.
    auto after = config_edit::snapshot(paths.codex_config);
    if (!after) return io(after.error());
    if (!*after) return io(Error("missing Codex config after removal"));
    auto has = toml_splice::has_entry((*after)->text);
    if (!has) return io(has.error().error);
    if (*has) return io(Error("server removal failed"));
    return {};
  }();
  if (auto r = config_edit::with_backup(std::move(check), *kept); !r) return std::unexpected(r.error());
  return kept;
}

EditResult<Backup> edit_antigravity(const std::optional<fs::path>& mcp_binary, const ClientConfigPaths& paths,
                                    EditLog& log) {
  log.at = paths.antigravity_config;
  auto target = EditTarget::open(paths.antigravity_config);
  if (!target) return io(target.error());
  auto snap = target->snapshot();
  if (!snap) return io(snap.error());
  // Removing from an absent file does nothing; installing into one creates it.
  if (!mcp_binary && !*snap) return Backup();
  // with_type is false, so Antigravity's entry has no "type" field.
  auto text = server_json(*snap, mcp_binary, "antigravity", false, paths.store_db);
  if (!text) return std::unexpected(text.error());
  // Install and removal use different backup prefixes.
  return write_back(*target, *snap, *text, paths.backup_dir,
                    mcp_binary ? "antigravity-mcp" : "antigravity-mcp-remove", log);
}

// Claude Code and Cursor: the server file (A) and the permissions file (B),
// committed as a pair.
EditResult<Backup> edit_pair(store::SourceId client, const std::optional<fs::path>& mcp_binary,
                             const ClientConfigPaths& paths, EditLog& log) {
  const bool install = mcp_binary.has_value();
  const std::string id(client.as_str());
  const fs::path& server = server_file(client, paths);
  const fs::path permissions = *permissions_file(client, paths);
  log.at = server;
  auto a = EditTarget::open(server);
  if (!a) return io(a.error());
  auto a_snap = a->snapshot();
  if (!a_snap) return io(a_snap.error());
  // Both new texts are computed before any backup or write, so invalid JSON in either file stops
  // the edit with nothing kept or changed.
  auto a_text = server_json(*a_snap, mcp_binary, id, true, paths.store_db);
  if (!a_text) return std::unexpected(a_text.error());

  log.at = permissions;
  auto b = EditTarget::open(permissions);
  if (!b) return io(b.error());
  auto b_snap = b->snapshot();
  if (!b_snap) return io(b_snap.error());
  auto b_text = permissions_json(client, *b_snap, install);
  if (!b_text) return std::unexpected(b_text.error());

  // Both backups precede the commit; when the second fails, the failure still carries the first
  // backup's path.
  auto a_kept = keep_copy(*a_snap, server, paths.backup_dir, id + "-mcp-", log);
  if (!a_kept) return io(a_kept.error());
  auto b_kept = keep_copy(*b_snap, permissions, paths.backup_dir, id + "-permissions-", log);
  if (!b_kept) {
    auto r = config_edit::with_backup(io(b_kept.error()), *a_kept);
    return std::unexpected(r.error());
  }
  // One backup path is reported: the server file's when it existed, else the permissions file's,
  // which may also be none; log.copies holds both.
  Backup reported = *a_snap ? *a_kept : *b_kept;

  config_edit::PreparedEdit edit_a{std::move(*a), std::move(*a_text), std::move(*a_snap), std::nullopt};
  config_edit::PreparedEdit edit_b{std::move(*b), std::move(*b_text), std::move(*b_snap), std::nullopt};
  log.at = server;  // the pair commits as one
  auto committed = [&]() -> EditResult<void> {
    // Install mode may create absent files; remove mode never does and skips unchanged private
    // files.
    auto mode = install ? config_edit::PairMode::kInstall : config_edit::PairMode::kRemove;
    if (auto r = config_edit::commit_pair(edit_a, edit_b, mode); !r) return io(r.error());
    return {};
  }();
  if (auto r = config_edit::with_backup(std::move(committed), reported); !r) return std::unexpected(r.error());
  return reported;
}

// Codex and Antigravity are single files; every other client goes to edit_pair with its two files.
EditResult<Backup> configure_locked(store::SourceId client, const fs::path& mcp_binary, const ClientConfigPaths& paths,
                                    EditLog& log) {
  switch (client.value()) {
    case store::SourceId::kCodex: return configure_codex(mcp_binary, paths, log);
    case store::SourceId::kAntigravity: return edit_antigravity(mcp_binary, paths, log);
    default: return edit_pair(client, mcp_binary, paths, log);
  }
}

EditResult<Backup> remove_locked(store::SourceId client, const ClientConfigPaths& paths, EditLog& log) {
  switch (client.value()) {
    case store::SourceId::kCodex: return remove_codex(paths, log);
    case store::SourceId::kAntigravity: return edit_antigravity(std::nullopt, paths, log);
    default: return edit_pair(client, std::nullopt, paths, log);
  }
}

// Inspection ----------------------------------------------------------------

// A file that passed its check: its snapshot, with the file rewritten to a
// private mode when it was not. nullopt when absent, unreadable or that
// rewrite fails.
struct Checked {
  EditTarget target;
  config_edit::FileSnapshot snap;
};

// A path with no filename, a failed read and an absent file all give nullopt, which the check
// counts as not configured.
std::optional<Checked> read_present(const fs::path& path) {
  auto target = EditTarget::open(path);
  if (!target) return std::nullopt;
  auto snap = target->snapshot();
  if (!snap || !*snap) return std::nullopt;
  return Checked{std::move(*target), std::move(**snap)};
}

// Rewrites the same text through a private temporary file, whose mode is the old mode AND 0600,
// and installs it against the snapshot, so 0644 becomes 0600; a change made meanwhile makes it
// return false.
bool make_private(Checked& file) {
  if (file.snap.mode_is_private()) return true;
  auto temp = file.target.private_temp(file.snap.text, file.snap);
  return temp && file.target.install(std::move(*temp), file.snap).has_value();
}

std::optional<nlohmann::ordered_json> parse_json(const std::string& text) {
  auto doc = base::json::parse_strict(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

using CommandLine = std::vector<std::string>;

// The command line of the document's entry when the client starts it as a
// local process (`type` absent or "stdio"): `command`, then the texts of
// `args`.
std::optional<CommandLine> json_command_line(const nlohmann::ordered_json& doc) {
  // Any other shape gives nullopt: no object at mcpServers and the entry name, a type other than
  // "stdio", a command that is not a string, or any non-string argument; a missing args list gives
  // the command alone.
  if (!doc.is_object()) return std::nullopt;
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find(kEntryName);
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  auto type = entry->find("type");
  if (type != entry->end() && *type != "stdio") return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  CommandLine line{command->get<std::string>()};
  if (auto args = entry->find("args"); args != entry->end()) {
    if (!args->is_array()) return std::nullopt;
    for (const auto& arg : *args) {
      if (!arg.is_string()) return std::nullopt;
      line.push_back(arg.get<std::string>());
    }
  }
  return line;
}

// The command line of the client's entry in the text of its server file.
std::optional<CommandLine> entry_command_line(store::SourceId client, const std::string& text) {
  // For Codex a parse error and a missing entry both become nullopt.
  if (client == store::SourceId::kCodex) {
    auto line = toml_splice::entry_command_line(text);
    return line ? *line : std::nullopt;
  }
  auto doc = parse_json(text);
  return doc ? json_command_line(*doc) : std::nullopt;
}

// Both paths must be absolute; lexical equality is tried first, then base::resolved_path of each.
bool same_file(const fs::path& a, const fs::path& b) {
  return a.is_absolute() && b.is_absolute() &&
         (a.lexically_normal() == b.lexically_normal() ||
          base::resolved_path(a) == base::resolved_path(b));
}

// The arguments the server would run with, when the entry would start one
// on this program's store: its command is an executable file, the server
// accepts its arguments, and they name the store by "--db" (the last one
// counts) exactly when `configure_mcp` would write one. None otherwise.
std::optional<mcp_arguments::Arguments> server_on_this_store(const CommandLine& line,
                                                             const ClientConfigPaths& paths) {
  // The first element must be an executable file, and the rest must parse exactly as the server
  // would parse it.
  if (line.empty() || !base::is_executable_file(fs::path(line.front()))) return std::nullopt;
  auto args = mcp_arguments::parse(std::span(line).subspan(1));
  if (!args) return std::nullopt;
  // A given --db must name this store file; without one the entry matches only when store_db is
  // nullopt, that is when this program writes no --db.
  const bool right_store = args->db ? same_file(*args->db, paths.store_file) : !paths.store_db;
  if (!right_store) return std::nullopt;
  return std::move(*args);
}

// Granted only when both tool entries are in the list; extra entries do not matter.
bool permissions_granted(const nlohmann::ordered_json& doc, store::SourceId client) {
  const nlohmann::ordered_json* holder = &doc;
  if (client == store::SourceId::kClaudeCode) {
    auto permissions = doc.find("permissions");
    if (permissions == doc.end() || !permissions->is_object()) return false;
    holder = &*permissions;
  }
  auto list = holder->find(client == store::SourceId::kClaudeCode ? "allow" : "mcpAllowlist");
  if (list == holder->end() || !list->is_array()) return false;
  const std::string prefix = permission_prefix(client);
  return std::all_of(kTools.begin(), kTools.end(), [&](std::string_view tool) {
    return std::find(list->begin(), list->end(), prefix + std::string(tool)) != list->end();
  });
}

bool configured_locked(store::SourceId client, const ClientConfigPaths& paths) {
  auto server = read_present(server_file(client, paths));
  if (!server) return false;
  auto line = entry_command_line(client, server->snap.text);
  auto args = line ? server_on_this_store(*line, paths) : std::nullopt;
  if (!args) return false;
  // For Codex and Antigravity the server file alone decides, and its --client is not compared.
  if (client == store::SourceId::kCodex || client == store::SourceId::kAntigravity)
    return make_private(*server);
  // The pair clients also need --client equal to this client; a missing --client fails, since
  // nullopt differs from any client.
  if (args->client != client || !make_private(*server)) return false;
  auto permissions =
      read_present(client == store::SourceId::kClaudeCode ? paths.claude_settings : paths.cursor_permissions);
  if (!permissions) return false;
  auto granted = parse_json(permissions->snap.text);
  // make_private runs after the entry and permission tests it follows, so a file is rewritten only
  // when those tests passed and a positive check may leave modes changed.
  return granted && granted->is_object() && permissions_granted(*granted, client) && make_private(*permissions);
}

// Objects print one member per line with keys sorted by byte order and two more spaces per level;
// empty objects and arrays fall to dump and stay as {} and [], and invalid UTF-8 in strings is
// replaced rather than failing.
void write_pretty(const nlohmann::ordered_json& v, size_t indent, std::string& out) {
  auto scalar = [](const nlohmann::ordered_json& s) {
    return s.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  if (v.is_object() && !v.empty()) {
    std::vector<std::pair<const std::string*, const nlohmann::ordered_json*>> members;
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
      out.append(indent + 2, ' ');
      out += scalar(*members[i].first);
      out += ": ";
      write_pretty(*members[i].second, indent + 2, out);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      out.append(indent + 2, ' ');
      write_pretty(v[i], indent + 2, out);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += ']';
  } else {
    out += scalar(v);
  }
}

// `data_dir` made absolute and normalised, without a final separator.
fs::path absolute_data_dir(const fs::path& data_dir) {
  // If absolute() fails the path is used as given; lexically_normal keeps a trailing separator, so
  // "/d/q/" stays "/d/q/" until the last step cuts it to "/d/q" to compare equal with the default
  // folder.
  std::error_code ec;
  fs::path dir = fs::absolute(data_dir, ec);
  if (ec) dir = data_dir;
  dir = dir.lexically_normal();
  if (dir.has_parent_path() && !dir.has_filename()) dir = dir.parent_path();  // a final separator
  return dir;
}

}  // namespace

// nullopt when the data folder equals the platform user data folder plus "Quorvel", so the default
// store is not named on the command line; any other folder, or no platform folder at all, gives
// its database file.
std::optional<fs::path> store_db_arg(const fs::path& data_dir, const std::optional<fs::path>& home,
                                     base::platform::Os os) {
  const fs::path dir = absolute_data_dir(data_dir);
  if (auto base = base::platform::user_data_dir_for(os, home, nullptr)) {
    if (dir == (*base / "Quorvel").lexically_normal()) return std::nullopt;
  }
  return dir / store::kDbFileName;
}

ClientConfigPaths ClientConfigPaths::from_env(const fs::path& data_dir) {
  const std::optional<fs::path> found_home = base::platform::home_dir();
  // Without a home folder every home-relative path falls back to the current folder.
  const fs::path home = found_home.value_or(fs::path("."));
  // The agents' own folders, by the same rules as their stores. Claude
  // Code keeps `.claude.json` in its configuration folder when one is set.
  const sources::SourcePaths roots = sources::SourcePaths::resolve(home, base::platform::env_utf8);
  const fs::path claude_json_dir =
      sources::env_root(base::platform::env_utf8, "CLAUDE_CONFIG_DIR", home);
  // store_file is set even when store_db is nullopt, so the check can compare an entry's --db
  // against this store in every case.
  return ClientConfigPaths{
      .codex_config = roots.codex / "config.toml",
      .claude_json = claude_json_dir / ".claude.json",
      .claude_settings = roots.claude_code / "settings.json",
      .antigravity_config = home / ".gemini" / "config" / "mcp_config.json",
      .cursor_mcp = roots.cursor / "mcp.json",
      .cursor_permissions = roots.cursor / "permissions.json",
      .backup_dir = data_dir / kBackupDirName,
      .store_db = store_db_arg(data_dir, found_home, base::platform::current_os()),
      .store_file = absolute_data_dir(data_dir) / store::kDbFileName,
  };
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write_pretty(value, 0, out);
  // Files end with a newline.
  out += '\n';
  return out;
}

EditResult<std::string> server_json(const Snapshot& previous, const std::optional<fs::path>& mcp_binary,
                                    std::string_view client_id, bool with_type,
                                    const std::optional<fs::path>& store_db) {
  auto doc = json_object(previous);
  if (!doc) return std::unexpected(doc.error());
  // Install replaces the whole entry, dropping fields others added to it; removal erases only the
  // entry and leaves an empty mcpServers object in place.
  if (mcp_binary) {
    if (!doc->contains("mcpServers")) (*doc)["mcpServers"] = nlohmann::ordered_json::object();
    auto& servers = (*doc)["mcpServers"];
    if (!servers.is_object()) return std::unexpected(invalid_json());
    servers[std::string(kEntryName)] = server_object(*mcp_binary, client_id, with_type, store_db);
  } else if (doc->contains("mcpServers")) {
    auto& servers = (*doc)["mcpServers"];
    if (!servers.is_object()) return std::unexpected(invalid_json());
    servers.erase(std::string(kEntryName));
  }
  return pretty_json(*doc);
}

std::string_view classify_error(const EditError& error) { return config_edit::as_str(error.code); }

std::string manual_snippet(store::SourceId client, const fs::path& mcp_binary, const std::optional<fs::path>& store_db) {
  if (!client.mcp_capable()) return {};
  // Codex gets TOML sections from toml_splice; every other client gets the JSON mcpServers
  // fragment, with a type field except for Antigravity.
  if (client == store::SourceId::kCodex) {
    std::optional<std::string> db;
    if (store_db) db = lossy(*store_db);
    return toml_splice::entry_sections(lossy(mcp_binary), db);
  }
  nlohmann::ordered_json snippet = {
      {"mcpServers",
       {{std::string(kEntryName),
         server_object(mcp_binary, client.as_str(), client != store::SourceId::kAntigravity,
                       store_db)}}}};
  std::string text = pretty_json(snippet);
  // pretty_json ends with a newline, which the snippet drops.
  text.pop_back();
  return text;
}

namespace {

// Runs `edit` under the edit lock and reports it; a failure carries the
// state read afresh, the backup kept and the error code.
store::McpConfigureResult report(store::SourceId client, const ClientConfigPaths& paths, std::optional<std::string> snippet,
                                 bool configured_on_success, const std::function<EditResult<Backup>(EditLog&)>& edit) {
  store::McpConfigureResult result;
  result.source_id = client;
  // Unsupported clients return before the lock with only the error code set.
  if (!client.mcp_capable()) {
    result.error_code = "mcp_not_supported";
    return result;
  }
  result.config_path = lossy(server_file(client, paths));
  result.manual_snippet = std::move(snippet);
  // The lock spans the edit and, on failure, the re-check, so no other edit in this process runs
  // in between.
  std::scoped_lock lock(config_edit::edit_lock());
  EditLog log;
  auto done = edit(log);
  if (done) {
    result.configured = configured_on_success;
    if (*done) result.backup_path = lossy(**done);
    return result;
  }
  // After a failure configured is read afresh, since the failure may come before or after a write;
  // this check can also rewrite file modes.
  result.configured = configured_locked(client, paths);
  if (done.error().saved_backup) result.backup_path = lossy(*done.error().saved_backup);
  result.error_code = std::string(classify_error(done.error()));
  return result;
}

}  // namespace

store::McpConfigureResult configure_mcp(store::SourceId client, const fs::path& mcp_binary, const ClientConfigPaths& paths) {
  std::optional<std::string> snippet;
  // The snippet is built before the edit, so the result carries it whether the edit succeeds or
  // fails.
  if (client.mcp_capable()) snippet = manual_snippet(client, mcp_binary, paths.store_db);
  return report(client, paths, std::move(snippet), true,
                [&](EditLog& log) { return configure_locked(client, mcp_binary, paths, log); });
}

store::McpConfigureResult remove_mcp(store::SourceId client, const ClientConfigPaths& paths) {
  // configured_on_success is false, so a successful removal reports the entry as gone without
  // reading it back.
  return report(client, paths, std::nullopt, false, [&](EditLog& log) { return remove_locked(client, paths, log); });
}

bool is_mcp_configured(store::SourceId client, const ClientConfigPaths& paths) {
  if (!client.mcp_capable()) return false;
  std::scoped_lock lock(config_edit::edit_lock());
  return configured_locked(client, paths);
}

// Only the command is read: type and args are ignored; a missing entry, a command that is not a
// string or an empty Codex command line gives nullopt, while unparsable text is an error.
EditResult<std::optional<fs::path>> entry_command_in(store::SourceId client, std::string_view text) {
  if (client == store::SourceId::kCodex) {
    auto line = toml_splice::entry_command_line(text);
    if (!line) return std::unexpected(line.error());
    if (!*line || (*line)->empty()) return std::nullopt;
    return fs::path((*line)->front());
  }
  auto doc = json_object(text);
  if (!doc) return std::unexpected(doc.error());
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find(kEntryName);
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end() || !command->is_string()) return std::nullopt;
  return fs::path(command->get<std::string>());
}

config_edit::Removal remove_mcp_within(store::SourceId client, const ClientConfigPaths& paths, const fs::path& folder) {
  using config_edit::Removal;
  using config_edit::Step;
  if (!client.mcp_capable()) return {};
  std::scoped_lock lock(config_edit::edit_lock());
  // What the entry starts, and that the other file can be read, before
  // anything is written.
  const fs::path& server = server_file(client, paths);
  auto snap = config_edit::snapshot(server);
  if (!snap) return Removal::stopped(server, Step::kRead, snap.error());
  // An absent server file, or an entry whose command is missing or outside `folder`, returns an
  // empty Removal with nothing taken out.
  if (!*snap) return {};
  auto command = entry_command_in(client, (*snap)->text);
  if (!command) return Removal::stopped(server, Step::kParse, command.error().error);
  if (!*command || !base::is_within(**command, folder)) return {};
  // The permissions text is computed only to learn that it reads and parses; remove_locked
  // recomputes it under the same lock.
  if (auto permissions = permissions_file(client, paths)) {
    auto b_snap = config_edit::snapshot(*permissions);
    if (!b_snap) return Removal::stopped(*permissions, Step::kRead, b_snap.error());
    auto b_text = permissions_json(client, *b_snap, false);
    if (!b_text) return Removal::stopped(*permissions, Step::kParse, b_text.error().error);
  }

  EditLog log;
  auto removed = remove_locked(client, paths, log);
  Removal out;
  out.copies = std::move(log.copies);
  if (!removed) {
    // A non-I/O error code maps to kParse and every I/O error to kChange, with log.at naming the
    // file or backup folder it stopped at; copies made before the failure are still reported.
    const bool parse = removed.error().code != EditErrorCode::kIoError;
    out.failure = Removal::Failure{log.at, parse ? Step::kParse : Step::kChange, removed.error().error};
    return out;
  }
  out.taken_out = true;
  return out;
}

}  // namespace quorvel::clients::mcp_config
