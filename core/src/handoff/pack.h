// handoff/: handing a conversation to another agent or chat. Context packs
// and guide prompts, the handoff preview, refinement by a local agent tool.
// Built on store/, redact/ and base/.
//
// Context packs and handoff guide prompts.
//
// `render_context_pack` writes one conversation as the Markdown document in
// which it is handed to another agent: a header of facts ending in a safety
// boundary, the memory card, the user's note, the first user request, the
// newest messages that fit, and up to three alternative sessions, with
// labels in one of the five interface languages. Lengths are counted in
// characters; the budget is clamped to 2048..32000 and the pack stays
// within it. The newest message is placed first (its end survives a clip);
// older ones follow only whole. With `desensitize` every conversation text
// is redacted, and only the messages the renderer tries to place are read.
//
// `render_mcp_guide_prompt` is the short prompt that asks an MCP-capable
// agent to fetch the pack itself; its topic is always redacted.
//
// Both are pure, never fail and give the same text for the same arguments.
//
// `read_context_pack` is the pack of a stored conversation as the context
// server hands it out: the store reads what the clamped budget can use
// (`QuorvelDb::read_pack_material`) and the pack renders it desensitized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"
#include "store/model.h"

namespace quorvel::handoff::pack {

inline constexpr size_t kMinBudgetChars = 2048;
inline constexpr size_t kMaxBudgetChars = 32000;

// The budget actually used for `max_chars`.
size_t clamp_budget(uint64_t max_chars);

// The name a source is shown under ("豆包工作" for doubao_work in the two
// Chinese locales).
std::string_view source_display_name(store::SourceId source, store::ReleaseLocale locale);

std::string render_context_pack(const store::ConversationDetail& conversation,
                                const std::vector<store::ConversationSummary>& related,
                                const std::optional<store::MemoryCard>& card,
                                store::ReleaseLocale locale, bool desensitize, uint64_t max_chars);

// The topic is `title` redacted and clipped to 80 characters; the text ends
// without a line feed.
std::string render_mcp_guide_prompt(store::ReleaseLocale locale, std::string_view conversation_id,
                                    std::string_view handoff_id, store::SourceId source,
                                    std::string_view title);

// The display title when present and not blank, else the title.
std::string_view effective_title(const store::ConversationSummary& summary);

// The context pack of the live conversation `id` in `db`, with the related
// sessions for `client`; none when the conversation is not found.
Result<std::optional<std::string>> read_context_pack(store::QuorvelDb& db, std::string_view id,
                                                     std::optional<store::SourceId> client,
                                                     store::ReleaseLocale locale,
                                                     uint64_t max_chars);

}  // namespace quorvel::handoff::pack
