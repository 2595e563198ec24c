// The conversation and memory-card commands.
//
// Thin synchronous commands: each takes the store mutex for its whole body
// ("db_lock_poisoned" when it is broken), runs one store operation or a
// short fixed sequence of them, and ends with the value or the store
// error's message. Identifiers go to the store exactly as received.
//
// `list_conversations` never lists archived conversations; a blank or
// absent `sourceId` lists every source, any other text must be a slug as
// given ("unknown_source:" and the text). The limit defaults to 150 (the
// store clamps it).
//
// `save_memory_card_edits` assembles the user's card: the existing card's
// provider and creation time (else "manual" and now), the conversation's
// current content hash (empty when it is not live), Markdown in the
// settings' language, not stale. It returns the card as assembled, texts as
// typed; the store redacts them only on the way out of `get_memory_card`.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "command.h"
#include "payloads.h"
#include "store/model.h"

namespace quorvel::desktop {

CommandResult<std::vector<store::ConversationSummary>> list_conversations(
    AppState& state, const ListQueryPayload& payload);
// None when no live conversation has the id.
CommandResult<std::optional<store::ConversationDetail>> get_conversation_detail(
    AppState& state, std::string_view conversation_id);
CommandResult<void> update_curation(AppState& state, const CurationPayload& payload);
CommandResult<void> soft_delete_conversation(AppState& state, std::string_view conversation_id);
// None when the conversation is not live or has no card.
CommandResult<std::optional<store::MemoryCard>> get_memory_card(AppState& state,
                                                                std::string_view conversation_id);
CommandResult<store::MemoryCard> save_memory_card_edits(AppState& state,
                                                        const SaveMemoryCardPayload& payload);

}  // namespace quorvel::desktop
