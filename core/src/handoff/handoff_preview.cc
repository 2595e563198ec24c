/*
 * Builds the preview of a handoff before delivery. prepare_handoff_preview reads settings, the
 * conversation and its memory card from the store and passes them, with the store clock's time, to
 * build_handoff_preview. build_handoff_preview picks the delivery mode from the target and decides
 * confirmation through confirmation_for. It then renders either a guide prompt for MCP delivery or
 * the context pack. The preview also records the redaction choice and a new handoff id.
 */
#include "handoff/handoff_preview.h"

#include "handoff/pack.h"
#include "store/ids.h"

namespace quorvel::handoff {
namespace {

struct Confirmation {
  bool requires_preview_modal = false;
  bool is_cross_boundary_to_cloud = false;
};

// A web conversation stays in the cloud wherever it goes; a local one
// crossing to a web chat service needs one confirmed preview first.
Confirmation confirmation_for(store::SourceId from, store::SourceId target,
                              const store::DesktopSettings& settings) {
  // For example, a local conversation sent to a cloud target needs the modal when
  // always_preview_before_push is set or the first such preview is not yet done. The same
  // conversation sent to a local target needs the modal only with always_preview_before_push.
  Confirmation c;
  if (from.is_cloud()) {
    c.requires_preview_modal = settings.always_preview_before_push;
    return c;
  }
  c.is_cross_boundary_to_cloud = target.is_cloud();
  c.requires_preview_modal =
      settings.always_preview_before_push ||
      (c.is_cross_boundary_to_cloud && !settings.first_local_to_cloud_preview_done);
  return c;
}

}  // namespace

store::HandoffPreview build_handoff_preview(const store::ConversationDetail& conversation,
                                            const std::optional<store::MemoryCard>& card,
                                            const store::DesktopSettings& settings,
                                            const HandoffChoice& choice, int64_t now_ms) {
  const store::ConversationSummary& summary = conversation.summary;
  store::HandoffPreview p;
  p.delivery_mode = choice.target.delivery_mode();
  Confirmation c = confirmation_for(summary.source_id, choice.target, settings);
  p.requires_preview_modal = c.requires_preview_modal;
  p.is_cross_boundary_to_cloud = c.is_cross_boundary_to_cloud;
  // An explicit override wins; otherwise desensitize_default decides.
  p.desensitized = choice.desensitize_override.value_or(settings.desensitize_default);
  // The id is built from the conversation id, the target and now_ms.
  p.handoff_id = store::generate_handoff_id(summary.id, choice.target, now_ms);
  if (p.delivery_mode == store::HandoffDeliveryMode::kMcpGuide) {
    p.payload_text = pack::render_mcp_guide_prompt(settings.locale, summary.id, p.handoff_id,
                                                   summary.source_id,
                                                   pack::effective_title(summary));
  } else {
    // No related sessions are passed; a stale or blank card is left out by the renderer.
    p.payload_text = pack::render_context_pack(conversation, {}, card, settings.locale,
                                               p.desensitized, settings.default_max_chars);
  }
  p.from_conversation_id = summary.id;
  p.from_source_id = summary.source_id;
  p.target_source_id = choice.target;
  // Reports the conversation's redaction count only when the text was desensitized; otherwise it
  // is 0.
  p.redacted_count = p.desensitized ? summary.redacted_count : 0;
  p.target_install_detected = choice.target_installed;
  return p;
}

Result<store::HandoffPreview> prepare_handoff_preview(store::QuorvelDb& db,
                                                      std::string_view conversation_id,
                                                      const HandoffChoice& choice) {
  // Store errors pass through unchanged. A missing conversation is the only error this function
  // creates.
  auto settings = db.get_settings();
  if (!settings) return fail(settings.error());
  auto conversation = db.get_conversation_detail(conversation_id);
  if (!conversation) return fail(conversation.error());
  if (!*conversation) return fail("conversation_not_found");
  auto card = db.get_memory_card(conversation_id);
  if (!card) return fail(card.error());
  return build_handoff_preview(**conversation, *card, *settings, choice, db.clock().now_ms());
}

}  // namespace quorvel::handoff
