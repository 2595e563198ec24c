#include "sources/source_paths.h"

#include <string_view>

#include "base/platform_paths.h"
#include "base/utf8.h"

namespace quorvel::sources {

namespace fs = std::filesystem;

fs::path env_root(const SourcePaths::EnvLookup& env, const char* name, const fs::path& fallback) {
  if (auto value = env(name)) {
    std::string_view trimmed = base::utf8::trim(*value);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return fallback;
}

SourcePaths SourcePaths::resolve(const std::optional<fs::path>& home, const EnvLookup& env) {
  const fs::path base = home.value_or(fs::path("."));
  return SourcePaths{
      .codex = env_root(env, "CODEX_HOME", base / ".codex"),
      .claude_code = env_root(env, "CLAUDE_CONFIG_DIR", base / ".claude"),
      .cursor = env_root(env, "CURSOR_HOME", base / ".cursor"),
      .antigravity = env_root(env, "ANTIGRAVITY_HOME", base / ".gemini" / "antigravity"),
      .workbuddy = env_root(env, "WORKBUDDY_HOME", base / ".workbuddy"),
      .deepseek_harness = env_root(env, "DSH_HOME", base / ".dsh"),
  };
}

SourcePaths SourcePaths::from_env() {
  return resolve(base::platform::home_dir(),
                 [](const char* name) { return base::platform::env_utf8(name); });
}

bool has_local_store(store::SourceId source) { return source <= store::SourceId::kDeepseekHarness; }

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
