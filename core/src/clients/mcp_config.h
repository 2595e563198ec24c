// The `quorvel_handoff` MCP server entry in other agents' configurations.
//
// For the four MCP-capable agents (Codex, Claude Code, Antigravity, Cursor)
// this writes, inspects and removes one server entry that starts
// `quorvel-mcp --client <agent>` (with `--db <store>` when the server would
// not find the store by itself), and for Claude Code and Cursor the
// permission to call its two tools. Every file is changed through the
// safe-editing protocol of config_edit.h, with a backup of the old text in
// the data folder's `mcp-backups`; Claude Code's and Cursor's two files are
// committed as a pair. Codex's config.toml is spliced (toml_splice.h); the
// JSON files are rewritten whole as pretty JSON with sorted keys.
//
// `configure_mcp`, `remove_mcp`, `remove_mcp_within` and
// `is_mcp_configured` hold `config_edit::edit_lock()` while they work and
// never fail: failures are inside the result (error codes "invalid_toml",
// "invalid_json", "io_error", "mcp_not_supported"; for `remove_mcp_within`
// the file at fault and the step).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/platform_paths.h"
#include "clients/config_edit.h"
#include "store/model.h"

namespace quorvel::clients::mcp_config {

inline constexpr std::string_view kEntryName = "quorvel_handoff";
inline constexpr std::string_view kBackupDirName = "mcp-backups";

// The client configuration files and the backup folder, resolved once.
struct ClientConfigPaths {
  std::filesystem::path codex_config;
  std::filesystem::path claude_json;
  std::filesystem::path claude_settings;
  std::filesystem::path antigravity_config;
  std::filesystem::path cursor_mcp;
  std::filesystem::path cursor_permissions;
  std::filesystem::path backup_dir;
  // The store the entry names with `--db`; none when the store is where
  // `quorvel-mcp` finds it without any environment variable of its own.
  std::optional<std::filesystem::path> store_db;
  // The store this program uses, absolute: what an entry's `--db` must name.
  std::filesystem::path store_file;

  // CODEX_HOME, CLAUDE_CONFIG_DIR and CURSOR_HOME when set, valid UTF-8 and
  // not blank (trimmed), else `.codex`, `.claude`, `.cursor` in the home
  // folder ("." without one). `.claude.json` is in CLAUDE_CONFIG_DIR when
  // that is set, else in the home folder, where Claude Code reads it.
  static ClientConfigPaths from_env(const std::filesystem::path& data_dir);
};

// The `--db` value for a store in `data_dir`: none when `data_dir` is
// `Quorvel` in the per-user data folder of `home` on `os` (ignoring
// XDG_DATA_HOME and QUORVEL_DATA_DIR, which an agent may not pass on to the
// server), else the absolute path of the store file. Pure but for making a
// relative `data_dir` absolute.
std::optional<std::filesystem::path> store_db_arg(const std::filesystem::path& data_dir,
                                                  const std::optional<std::filesystem::path>& home,
                                                  base::platform::Os os);

// The server file of an MCP-capable client, the path its results name
// (`.claude.json` for Claude Code); `codex_config` for any other source.
const std::filesystem::path& server_file(store::SourceId client, const ClientConfigPaths& paths);
// The permissions file of Claude Code and Cursor; none for the others.
std::optional<std::filesystem::path> permissions_file(store::SourceId client, const ClientConfigPaths& paths);

store::McpConfigureResult configure_mcp(store::SourceId client,
                                        const std::filesystem::path& mcp_binary,
                                        const ClientConfigPaths& paths);
store::McpConfigureResult remove_mcp(store::SourceId client, const ClientConfigPaths& paths);
// Whether the entry (and, for Claude Code and Cursor, both permissions) is
// in place and would work: a "stdio" server whose command is an executable
// file, with arguments `quorvel-mcp` accepts (mcp_arguments.h), passing
// `--db` exactly when `configure_mcp` would (`store_db`) and then naming
// `store_file` (links resolved), and for Claude Code and Cursor `--client`
// naming the client. False on any error. A file that passed and whose mode
// has any bit besides owner read and write is rewritten with the same text
// and mode AND 0600; false when that fails.
bool is_mcp_configured(store::SourceId client, const ClientConfigPaths& paths);
// The command of the client's entry in the text of its server file, whatever
// its arguments; none without an entry or a text command. Text that does not
// parse fails as "invalid_json" or "invalid_toml". Pure.
config_edit::EditResult<std::optional<std::filesystem::path>> entry_command_in(store::SourceId client,
                                                                               std::string_view text);
// Takes the client's entry out, as `remove_mcp` does (backups included),
// when its command lies within `folder` (base/files.h `is_within`); no
// entry, or one starting a program elsewhere, leaves every file as it was.
// Both files of Claude Code and Cursor are read and parsed before anything
// is written, so a file that cannot be read or parsed leaves both as they
// were. A failure names the server file, the permissions file or the backup
// folder; a failure of the pair's commit names the server file.
config_edit::Removal remove_mcp_within(store::SourceId client, const ClientConfigPaths& paths,
                                       const std::filesystem::path& folder);

// What the user can paste by hand: Codex's TOML sections, or the JSON
// object with the server entry; empty for other sources.
std::string manual_snippet(store::SourceId client, const std::filesystem::path& mcp_binary,
                           const std::optional<std::filesystem::path>& store_db = std::nullopt);

// The new text of a JSON server file: the entry set (or removed when
// `mcp_binary` is nullopt) in `mcpServers`, everything else kept.
config_edit::EditResult<std::string> server_json(const config_edit::Snapshot& previous,
                                                 const std::optional<std::filesystem::path>& mcp_binary,
                                                 std::string_view client_id, bool with_type,
                                                 const std::optional<std::filesystem::path>& store_db = std::nullopt);

// "invalid_toml", "invalid_json" or "io_error".
std::string_view classify_error(const config_edit::EditError& error);

// The layout of every JSON file written into other applications' folders:
// two-space indentation, one member or element per line, ": " after keys,
// object members in byte order of their keys, one final line feed.
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::clients::mcp_config
