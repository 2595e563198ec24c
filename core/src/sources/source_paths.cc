/*
 * Resolves each local agent's root folder from an environment lookup, falling back to a folder
 * under the home folder. `resolve` holds the rules, and `from_env` binds it to the process
 * environment and the platform home folder. `root_variable` and `root` map a source id to its
 * variable name and to its field through matching switches; both give null for any other source.
 */
#include "sources/source_paths.h"

#include <string_view>

#include "base/platform_paths.h"
#include "base/utf8.h"

namespace quorvel::sources {

namespace fs = std::filesystem;

fs::path env_root(const SourcePaths::EnvLookup& env, const char* name, const fs::path& fallback) {
  if (auto value = env(name)) {
    std::string_view trimmed = base::utf8::trim(*value);
    // The trimmed copy becomes the path, so a value of " /x " gives "/x".
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return fallback;
}

SourcePaths SourcePaths::resolve(const std::optional<fs::path>& home, const EnvLookup& env) {
  // Without a home folder, the defaults are relative to the working folder, e.g. "./.codex".
  const fs::path base = home.value_or(fs::path("."));
  auto root = [&](store::SourceId source, const fs::path& fallback) {
    // Each field reads the variable that `root_variable` names for the source, so the two switches
    // and this list must name the same six sources.
    return env_root(env, root_variable(source), base / fallback);
  };
  return SourcePaths{
      .codex = root(store::SourceId::kCodex, ".codex"),
      .claude_code = root(store::SourceId::kClaudeCode, ".claude"),
      .cursor = root(store::SourceId::kCursor, ".cursor"),
      .antigravity = root(store::SourceId::kAntigravity, fs::path(".gemini") / "antigravity"),
      .workbuddy = root(store::SourceId::kWorkbuddy, ".workbuddy"),
      .deepseek_harness = root(store::SourceId::kDeepseekHarness, ".dsh"),
  };
}

SourcePaths SourcePaths::from_env() {
  return resolve(base::platform::home_dir(),
                 [](const char* name) { return base::platform::env_utf8(name); });
}

// Relies on the order of the ids: every source ordered at or before kDeepseekHarness counts as
// local.
bool has_local_store(store::SourceId source) { return source <= store::SourceId::kDeepseekHarness; }

const char* root_variable(store::SourceId source) {
  // Keep in step with `root` below and with the fields that `resolve` fills; a source missing here
  // gets null, and `env_root` would be handed a null name.
  switch (source.value()) {
    case store::SourceId::kCodex: return "CODEX_HOME";
    case store::SourceId::kClaudeCode: return "CLAUDE_CONFIG_DIR";
    case store::SourceId::kCursor: return "CURSOR_HOME";
    case store::SourceId::kAntigravity: return "ANTIGRAVITY_HOME";
    case store::SourceId::kWorkbuddy: return "WORKBUDDY_HOME";
    case store::SourceId::kDeepseekHarness: return "DSH_HOME";
    default: return nullptr;
  }
}

const fs::path* SourcePaths::root(store::SourceId source) const {
  switch (source.value()) {
    case store::SourceId::kCodex: return &codex;
    case store::SourceId::kClaudeCode: return &claude_code;
    case store::SourceId::kCursor: return &cursor;
    case store::SourceId::kAntigravity: return &antigravity;
    case store::SourceId::kWorkbuddy: return &workbuddy;
    case store::SourceId::kDeepseekHarness: return &deepseek_harness;
    default: return nullptr;
  }
}

}  // namespace quorvel::sources
