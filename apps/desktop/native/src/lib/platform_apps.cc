/*
 * Answers which application and which start page belong to a source. Application identities come
 * from a fixed table indexed by the source's position, so the table's row order must follow
 * `position()`. Start pages come from a switch over the source value, with every other source
 * getting an empty page. `web_target_url` joins the start page with the injection token.
 */
#include "platform_apps.h"

#include <fmt/format.h>

#include <array>

namespace quorvel::desktop {
namespace {

// Built once, on first use, and shared by every call.
const std::array<AppIdentity, store::SourceId::kCount>& identities() {
  static const std::array<AppIdentity, store::SourceId::kCount> kApps = {{
      {{"com.openai.codex"}, {"com.openai.codex.desktop", "codex.desktop"}, {"codex"}},
      {{"com.anthropic.claudefordesktop"},
       {"com.anthropic.claudefordesktop.desktop", "claude-desktop.desktop", "claude.desktop"},
       {"claude-desktop", "claude"}},
      {{"com.google.antigravity"},
       {"com.google.antigravity.desktop", "antigravity.desktop"},
       {"antigravity"}},
      {{"com.todesktop.230313mzl4w4u92"}, {"cursor.desktop"}, {"cursor"}},
      {{"com.tencent.workbuddy.mac", "com.workbuddy.workbuddy"},
       {"com.workbuddy.workbuddy.desktop", "workbuddy.desktop"},
       {"workbuddy"}},
      {{"com.deepseek.dsh"}, {"com.deepseek.dsh.desktop", "dsh.desktop"}, {"dsh"}},
      {{"com.anysphere.sand"}, {"com.anysphere.sand.desktop", "grok-bot.desktop"}, {"grok-bot"}},
      {{"com.work.pc.doubao"}, {"com.work.pc.doubao.desktop", "doubao.desktop"}, {"doubao"}},
      {},
      {},
      {},
      {},
  }};
  return kApps;
}

}  // namespace

// The table holds exactly `kCount` entries, one for each position.
const AppIdentity& app_identity(store::SourceId source) { return identities()[source.position()]; }

std::string_view web_start_page(store::SourceId source) {
  switch (source.value()) {
    case store::SourceId::kChatgpt: return "https://chatgpt.com/";
    case store::SourceId::kClaude: return "https://claude.ai/new";
    case store::SourceId::kGemini: return "https://gemini.google.com/app";
    case store::SourceId::kDeepseek: return "https://chat.deepseek.com/";
    default: return {};
  }
}

std::string web_target_url(store::SourceId source,
                           const std::optional<std::string>& injection_token) {
  if (!injection_token) return std::string(web_start_page(source));
  return fmt::format("{}#quorvel_inject={}", web_start_page(source), *injection_token);
}

}  // namespace quorvel::desktop
