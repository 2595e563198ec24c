/*
 * Carries out the conversation and memory-card commands. Each one wraps its body in `run_command`
 * and `with_store`, so it runs holding the store mutex, and store errors become the command's
 * error string. Listing, detail, curation, deletion and card reads pass their arguments on to the
 * store. Saving card edits first reads the settings, the existing card and the conversation's
 * content hash under the same lock, then assembles the new card and saves it.
 */
#include "conversation_commands.h"

#include <string>
#include <utility>

#include "base/utf8.h"
#include "handoff/cli_refiner.h"

namespace quorvel::desktop {

namespace {

// The card a user's edit becomes: provider and creation time of the card
// it replaces (else "manual" and now), the content hash it was made from.
store::MemoryCard edited_card(const SaveMemoryCardPayload& edit,
                              const std::optional<store::MemoryCard>& existing,
                              std::string content_hash, store::ReleaseLocale locale, int64_t now) {
  store::MemoryCard card;
  card.conversation_id = edit.conversation_id;
  // A card with no earlier version gets the provider "manual".
  card.cli_provider = existing ? existing->cli_provider : "manual";
  card.source_content_hash = std::move(content_hash);
  // A saved edit counts as fresh until the conversation's content changes.
  card.is_stale = false;
  card.goal = edit.goal;
  card.decisions = edit.decisions;
  card.constraints = edit.constraints;
  card.open_questions = edit.open_questions;
  // The markdown is rendered from the edited fields in the locale of the current settings.
  card.rendered_markdown = handoff::cli_refiner::render_memory_card_markdown(
      locale, edit.goal, edit.decisions, edit.constraints, edit.open_questions);
  // The first version's creation time is kept across edits; a first card is created now.
  card.created_at = existing ? existing->created_at : now;
  card.updated_at = now;
  return card;
}

}  // namespace

CommandResult<std::vector<store::ConversationSummary>> list_conversations(AppState& state,
                                                                          const ListQueryPayload& payload) {
  return run_command([&] {
    return with_store(state,
                      [&](store::QuorvelDb& db) -> Result<std::vector<store::ConversationSummary>> {
                        store::ConversationListQuery query;
                        // A missing, empty or whitespace-only source id means no source filter.
                        // Any other text that `from_str` rejects fails the whole listing with that
                        // error.
                        if (payload.source_id && !base::utf8::trim(*payload.source_id).empty()) {
                          auto source = store::SourceId::from_str(*payload.source_id);
                          if (!source) return fail(std::move(source.error()));
                          query.source_id = *source;
                        }
                        query.search = payload.search;
                        query.pinned_only = payload.pinned_only.value_or(false);
                        query.favorited_only = payload.favorited_only.value_or(false);
                        // This command never lists archived conversations, whatever the payload
                        // holds.
                        query.include_archived = false;
                        // The limit is set only when given; otherwise the query's own default
                        // applies.
                        if (payload.limit) query.limit = static_cast<size_t>(*payload.limit);
                        return db.list_conversations(query);
                      });
  });
}

CommandResult<std::optional<store::ConversationDetail>> get_conversation_detail(
    AppState& state, std::string_view conversation_id) {
  return run_command([&] {
    return with_store(
        state, [&](store::QuorvelDb& db) { return db.get_conversation_detail(conversation_id); });
  });
}

CommandResult<void> update_curation(AppState& state, const CurationPayload& payload) {
  return run_command([&] {
    return with_store(state, [&](store::QuorvelDb& db) {
      store::CurationUpdate update{
          .display_title = payload.display_title,
          .pinned = payload.pinned,
          .favorited = payload.favorited,
          .archived = payload.archived,
          .user_note = payload.user_note,
          .tags = payload.tags,
      };
      return db.update_conversation_curation(payload.conversation_id, update);
    });
  });
}

CommandResult<void> soft_delete_conversation(AppState& state, std::string_view conversation_id) {
  return run_command([&] {
    return with_store(
        state, [&](store::QuorvelDb& db) { return db.soft_delete_conversation(conversation_id); });
  });
}

CommandResult<std::optional<store::MemoryCard>> get_memory_card(AppState& state,
                                                                std::string_view conversation_id) {
  return run_command([&] {
    return with_store(state,
                      [&](store::QuorvelDb& db) { return db.get_memory_card(conversation_id); });
  });
}

CommandResult<store::MemoryCard> save_memory_card_edits(AppState& state,
                                                        const SaveMemoryCardPayload& payload) {
  return run_command([&] {
    return with_store(state, [&](store::QuorvelDb& db) -> Result<store::MemoryCard> {
      // Each read returns at its first error, so nothing is saved unless all three reads succeed.
      auto settings = db.get_settings();
      if (!settings) return fail(std::move(settings.error()));
      auto existing = db.get_memory_card(payload.conversation_id);
      if (!existing) return fail(std::move(existing.error()));
      auto hash = db.get_conversation_content_hash(payload.conversation_id);
      if (!hash) return fail(std::move(hash.error()));
      // A conversation without a stored hash gives the card an empty source hash. `now` is read
      // once, so a new card's created and updated times are equal.
      store::MemoryCard card = edited_card(payload, *existing, hash->value_or(std::string()),
                                           settings->locale, current_epoch_ms());
      if (auto saved = db.save_memory_card(card); !saved) return fail(std::move(saved.error()));
      // The card as assembled, not read back: its texts are as typed.
      return card;
    });
  });
}

}  // namespace quorvel::desktop
