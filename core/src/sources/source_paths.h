// Where the six local agents keep their stores.
//
// `SourcePaths` holds one root folder per local source, resolved once when a
// program starts and read-only afterwards. Each root is the agent's
// environment variable when it is set, valid UTF-8 and not blank; the value
// is trimmed of white space and otherwise used as given (a relative value
// stays relative, "~" is not expanded). Otherwise the root is the agent's
// default folder in the home folder ("." when there is no home folder).
//
//   codex             CODEX_HOME         ~/.codex
//   claude_code       CLAUDE_CONFIG_DIR  ~/.claude
//   cursor            CURSOR_HOME        ~/.cursor
//   antigravity       ANTIGRAVITY_HOME   ~/.gemini/antigravity
//   workbuddy         WORKBUDDY_HOME     ~/.workbuddy
//   deepseek_harness  DSH_HOME           ~/.dsh
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/model.h"

namespace quorvel::sources {

struct SourcePaths {
  std::filesystem::path codex;
  std::filesystem::path claude_code;
  std::filesystem::path cursor;
  std::filesystem::path antigravity;
  std::filesystem::path workbuddy;
  std::filesystem::path deepseek_harness;

  // An environment variable's value when set and valid UTF-8.
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

  // Reads the process environment and the home folder. Never fails.
  static SourcePaths from_env();
  // The same rules over an explicit home folder and environment.
  static SourcePaths resolve(const std::optional<std::filesystem::path>& home,
                             const EnvLookup& env);

  // The root of a local source; none for the sources without a local store.
  const std::filesystem::path* root(store::SourceId source) const;
};

// Whether the source keeps its conversations on this machine (the six
// agents above); the push-only targets and web chat services do not.
bool has_local_store(store::SourceId source);

// The environment variable that names the source's root (the table above);
// null for the sources without a local store.
const char* root_variable(store::SourceId source);

// The trimmed value of the variable `name` when it is set, valid UTF-8 and
// not blank; else `fallback`.
std::filesystem::path env_root(const SourcePaths::EnvLookup& env, const char* name,
                               const std::filesystem::path& fallback);

}  // namespace quorvel::sources
