// Memory cards: one refined summary per conversation.
//
// Cards are stored as given and redacted on the way out, so a stored card is
// never shown unredacted. A card remembers the content hash of the
// conversation it was made from; it is current only while that is a "v2:"
// hash equal to the conversation's. A refinement runs outside any
// transaction, so its card is saved only if the conversation still has the
// hash the refinement started from.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "redact/redact.h"
#include "store/db.h"
#include "store/fts_index.h"

namespace quorvel::store {
namespace {

// A card hash that lacks this prefix reads as stale even when it equals the conversation's hash.
constexpr std::string_view kCurrentHashPrefix = "v2:";

// Example: card "v2:ab" against conversation "v2:ab" is current; "v2:ab" against "v2:cd" is stale,
// and so is any hash without the prefix against an equal one.
bool is_stale(std::string_view card_hash, std::string_view conversation_hash) {
  return !(card_hash.starts_with(kCurrentHashPrefix) && card_hash == conversation_hash);
}

std::string json_list(const std::vector<std::string>& items) {
  return base::json::dump_compact(nlohmann::json(items));
}

// Reads the columns in the order of get_memory_card's SELECT (0 to 9, the conversation's hash
// last). The first column that fails to read ends it with that error, and no partial card is
// returned.
Result<MemoryCard> read_card(const base::sql::Statement& row, std::string_view conversation_id) {
  MemoryCard card;
  card.conversation_id = std::string(conversation_id);
  auto provider = row.column_text(0);
  if (!provider) return fail(provider.error());
  auto source_hash = row.column_text(1);
  if (!source_hash) return fail(source_hash.error());
  auto goal = row.column_text(2);
  if (!goal) return fail(goal.error());
  auto decisions = row.column_text(3);
  if (!decisions) return fail(decisions.error());
  auto constraints = row.column_text(4);
  if (!constraints) return fail(constraints.error());
  auto questions = row.column_text(5);
  if (!questions) return fail(questions.error());
  auto markdown = row.column_text(6);
  if (!markdown) return fail(markdown.error());
  auto created = row.column_i64(7);
  if (!created) return fail(created.error());
  auto updated = row.column_i64(8);
  if (!updated) return fail(updated.error());
  auto conversation_hash = row.column_text(9);
  if (!conversation_hash) return fail(conversation_hash.error());
  card.cli_provider = std::move(*provider);
  // Staleness is worked out before source_hash is moved into the card on the next line; in the
  // other order it would compare an emptied string.
  card.is_stale = is_stale(*source_hash, *conversation_hash);
  card.source_content_hash = std::move(*source_hash);
  card.goal = redact::redact(*goal);
  card.decisions = redacted_list(*decisions);
  card.constraints = redacted_list(*constraints);
  card.open_questions = redacted_list(*questions);
  card.rendered_markdown = redact::redact(*markdown);
  card.created_at = *created;
  card.updated_at = *updated;
  return card;
}

}  // namespace

// An empty optional means no card, or a card whose conversation is soft-deleted or deleted
// upstream, since the join filters those out. Only the first row is read; the upsert's conflict
// target keeps one card per conversation.
Result<std::optional<MemoryCard>> QuorvelDb::get_memory_card(std::string_view conversation_id) {
  auto stmt = conn_.cached(
      "SELECT m.cli_provider, m.source_content_hash, m.goal, m.decisions_json, "
      "m.constraints_json, m.open_questions_json, m.rendered_markdown, m.created_at, "
      "m.updated_at, c.content_hash "
      "FROM memory_cards m JOIN conversations c ON c.id = m.conversation_id "
      "WHERE m.conversation_id = ?1 AND c.soft_deleted = 0 AND c.upstream_deleted = 0");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, conversation_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<MemoryCard>();
  auto card = read_card(*stmt, conversation_id);
  if (!card) return fail(card.error());
  return std::optional<MemoryCard>(std::move(*card));
}

Status QuorvelDb::save_memory_card(const MemoryCard& card) {
  // An upsert, not a replacement: the first card's creation time stays.
  auto stmt = conn_.cached(
      "INSERT INTO memory_cards (conversation_id, cli_provider, source_content_hash, goal, "
      "decisions_json, constraints_json, open_questions_json, rendered_markdown, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT(conversation_id) DO UPDATE SET cli_provider=excluded.cli_provider, "
      "source_content_hash=excluded.source_content_hash, goal=excluded.goal, "
      "decisions_json=excluded.decisions_json, constraints_json=excluded.constraints_json, "
      "open_questions_json=excluded.open_questions_json, "
      "rendered_markdown=excluded.rendered_markdown, updated_at=excluded.updated_at");
  if (!stmt) return fail(stmt.error());
  // The three lists are stored as compact JSON arrays. created_at is bound on every call but only
  // used when the row is new.
  stmt->bind(1, card.conversation_id).bind(2, card.cli_provider)
      .bind(3, card.source_content_hash).bind(4, card.goal).bind(5, json_list(card.decisions))
      .bind(6, json_list(card.constraints)).bind(7, json_list(card.open_questions))
      .bind(8, card.rendered_markdown).bind(9, card.created_at).bind(10, card.updated_at);
  return stmt->run();
}

// A deferred transaction makes the detail and the hash come from one snapshot. It is committed
// before returning, so the refinement that follows reads nothing under it.
Result<RefinementSnapshot> QuorvelDb::refinement_snapshot(std::string_view conversation_id) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kDeferred);
  if (!tx) return fail(tx.error());
  auto detail = get_conversation_detail(conversation_id);
  if (!detail) return fail(detail.error());
  // A missing conversation and a missing hash both fail with the same "conversation_not_found".
  if (!*detail) return fail("conversation_not_found");
  auto hash = get_conversation_content_hash(conversation_id);
  if (!hash) return fail(hash.error());
  if (!*hash) return fail("conversation_not_found");
  if (auto s = tx->commit(); !s) return fail(s.error());
  return RefinementSnapshot{std::move(**detail), std::move(**hash)};
}

Status QuorvelDb::save_refinement_if_current(const MemoryCard& card) {
  // An immediate transaction takes the write lock before the hash is checked. No other writer can
  // then change the conversation between the check and the save.
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  auto summary = get_conversation_summary(card.conversation_id);
  if (!summary) return fail(summary.error());
  if (!*summary) return fail("conversation_changed");
  auto hash = get_conversation_content_hash(card.conversation_id);
  if (!hash) return fail(hash.error());
  // A hash that is missing or differs from the one the refinement started from is reported as
  // "conversation_changed". The card is then not written.
  if (!*hash || **hash != card.source_content_hash) return fail("conversation_changed");
  if (auto s = save_memory_card(card); !s) return s;
  return tx->commit();
}

}  // namespace quorvel::store
