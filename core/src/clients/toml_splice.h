// Editing the `quorvel_handoff` entry of Codex's config.toml in place.
//
// The file is parsed with toml++ to learn what `mcp_servers` is; the new or
// removed text is then spliced into the original bytes, so everything
// outside the `mcp_servers.quorvel_handoff` subtree (comments, order,
// spacing, quoting, number formats, line endings, the final newline) stays
// byte for byte. The entry is written as `[mcp_servers.quorvel_handoff]`
// sections in the file's line ending, or as a member of an inline
// `mcp_servers` table. Every result is parsed again and must hold exactly
// the intended entry (or none) with all other content deep-equal to the
// original; otherwise nothing is returned.
//
// Errors: a syntax error, and on `set_entry` a `mcp_servers` that is no
// table, are kInvalidToml ("invalid_toml"); a result that cannot be placed
// or verified is kIoError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/config_edit.h"

namespace quorvel::clients::toml_splice {

inline constexpr std::string_view kServersKey = "mcp_servers";
inline constexpr std::string_view kEntryName = "quorvel_handoff";

// `text` as a TOML basic string: between double quotes, with backslash and
// double quote escaped and control characters written as escapes.
std::string basic_string(std::string_view text);

// The entry as sections, each line ended by a line feed: the header, the
// server settings for `command` (its arguments "--client", "codex", then
// "--db" and `db` when given), a blank line and the output limit of
// `get_context_pack`.
std::string entry_sections(std::string_view command, std::optional<std::string_view> db = std::nullopt,
                           std::string_view newline = "\n");

// `text` with `mcp_servers.quorvel_handoff` set to the entry for `command`
// (and `db`), replacing any earlier entry of that name.
config_edit::EditResult<std::string> set_entry(std::string_view text, std::string_view command,
                                               std::optional<std::string_view> db = std::nullopt);

// `text` without `mcp_servers.quorvel_handoff`; unchanged when there is
// none or when `mcp_servers` is neither kind of table.
config_edit::EditResult<std::string> remove_entry(std::string_view text);

// Whether the table `mcp_servers` holds a `quorvel_handoff` item of any
// kind. A syntax error is kInvalidToml carrying the parser's message.
config_edit::EditResult<bool> has_entry(std::string_view text);

// The command line `mcp_servers.quorvel_handoff` starts: its `command`
// followed by the texts of its `args` (none when absent); nullopt when the
// entry is no table, `command` is no text or `args` not an array of texts.
// A syntax error is kInvalidToml carrying the parser's message.
config_edit::EditResult<std::optional<std::vector<std::string>>> entry_command_line(std::string_view text);

}  // namespace quorvel::clients::toml_splice
