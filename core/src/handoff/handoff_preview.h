// The preview of a handoff, before anything is delivered.
//
// A handoff reaches an MCP-capable agent (codex, claude_code, antigravity,
// cursor) as a guide prompt that makes the agent fetch the context pack
// itself, a web chat service as the pack injected into its page, and the
// other local targets as the pack on the clipboard. The preview says which,
// whether the user must confirm it first (always with the setting
// `always_preview_before_push`; also the first time a local conversation
// goes to a web chat service), whether the text is redacted (the override,
// else the setting `desensitize_default`), and carries the text under a new
// handoff id. Nothing is written to the store.
//
// `build_handoff_preview` decides and renders from what the store returned;
// `prepare_handoff_preview` reads settings, conversation and memory card
// and passes store errors on unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::handoff {

struct HandoffChoice {
  store::SourceId target = store::SourceId::kCodex;
  std::optional<bool> desensitize_override;  // none: the setting decides
  bool target_installed = false;
};

store::HandoffPreview build_handoff_preview(const store::ConversationDetail& conversation,
                                            const std::optional<store::MemoryCard>& card,
                                            const store::DesktopSettings& settings,
                                            const HandoffChoice& choice, int64_t now_ms);

// "conversation_not_found" when no live conversation has that id.
Result<store::HandoffPreview> prepare_handoff_preview(store::QuorvelDb& db,
                                                      std::string_view conversation_id,
                                                      const HandoffChoice& choice);

}  // namespace quorvel::handoff
