/*
 * Checks that build_handoff_preview turns a conversation, an optional memory card, desktop
 * settings and a target request into a preview: the delivery mode by target, whether a
 * confirmation modal is needed, whether the push crosses from a local source to a cloud chat,
 * redaction, and the payload. Agent targets get a guide prompt that names the conversation and
 * handoff ids. Other targets get the rendered context pack. The last test runs
 * prepare_handoff_preview against a real store. That test checks that store lookups feed the same
 * builder and that read failures come back as errors.
 */
#include "handoff/handoff_preview.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "handoff/pack.h"
#include "store_test_util.h"

namespace quorvel::handoff {
namespace {

// A one-message conversation whose raw text holds an email and whose redacted text holds the
// placeholder. Its redacted_count of 5 lets tests tell a reported count from a zeroed one.
store::ConversationDetail conversation_from(store::SourceId source) {
  store::ConversationDetail d;
  d.summary.id = "conv_00000000000000aa";
  d.summary.source_id = source;
  d.summary.title = "Deploy the service";
  d.summary.redacted_count = 5;
  d.summary.message_count = 1;
  store::ConversationMessage m;
  m.role = "user";
  m.content_raw = "deploy with key ops@example.com";
  m.content_redacted = "deploy with key [REDACTED:email]";
  d.messages.push_back(m);
  return d;
}

// The cases show modes set by target alone: Claude Code, Cursor and Antigravity get kMcpGuide;
// ChatGPT, DeepSeek and Gemini get kWebInject; WorkBuddy, Doubao Work and GrokBot get kClipboard.
// Cross-boundary holds only for a local source pushing to a cloud chat. The modal is required when
// always_preview is set, or when the push is cross-boundary and the first cloud preview is not yet
// done. Cursor to DeepSeek with that preview done and always_preview off needs none.
TEST(HandoffPreviewTest, DeliveryModeAndConfirmationMatrix) {
  struct Case {
    store::SourceId from, target;
    bool always_preview, first_cloud_preview_done;
    store::HandoffDeliveryMode mode;
    bool requires_preview, cross_boundary;
  };
  using M = store::HandoffDeliveryMode;
  const Case cases[] = {
      {store::SourceId::kCodex, store::SourceId::kClaudeCode, false, false, M::kMcpGuide, false,
       false},
      {store::SourceId::kCodex, store::SourceId::kCursor, true, false, M::kMcpGuide, true, false},
      {store::SourceId::kCodex, store::SourceId::kChatgpt, false, false, M::kWebInject, true, true},
      {store::SourceId::kCursor, store::SourceId::kDeepseek, false, true, M::kWebInject, false,
       true},
      {store::SourceId::kCursor, store::SourceId::kDeepseek, true, true, M::kWebInject, true, true},
      {store::SourceId::kClaude, store::SourceId::kGemini, false, false, M::kWebInject, false,
       false},
      {store::SourceId::kClaude, store::SourceId::kGemini, true, true, M::kWebInject, true, false},
      {store::SourceId::kChatgpt, store::SourceId::kAntigravity, false, false, M::kMcpGuide, false,
       false},
      {store::SourceId::kCodex, store::SourceId::kWorkbuddy, false, false, M::kClipboard, false,
       false},
      {store::SourceId::kDeepseekHarness, store::SourceId::kDoubaoWork, true, false, M::kClipboard,
       true, false},
      {store::SourceId::kGemini, store::SourceId::kGrokBot, false, false, M::kClipboard, false,
       false},
  };
  for (const Case& c : cases) {
    store::DesktopSettings settings;
    settings.always_preview_before_push = c.always_preview;
    settings.first_local_to_cloud_preview_done = c.first_cloud_preview_done;
    // The request's third field comes back unchanged as target_install_detected. It is true here
    // and false in the store test.
    store::HandoffPreview p = build_handoff_preview(conversation_from(c.from), std::nullopt,
                                                    settings, {c.target, std::nullopt, true}, 1000);
    // Labels each failure with its source and target, since all cases share one loop.
    std::string what = std::string(c.from.as_str()) + " -> " + std::string(c.target.as_str());
    EXPECT_EQ(p.delivery_mode, c.mode) << what;
    EXPECT_EQ(p.requires_preview_modal, c.requires_preview) << what;
    EXPECT_EQ(p.is_cross_boundary_to_cloud, c.cross_boundary) << what;
    EXPECT_EQ(p.from_source_id, c.from);
    EXPECT_EQ(p.target_source_id, c.target);
    EXPECT_EQ(p.from_conversation_id, "conv_00000000000000aa");
    EXPECT_TRUE(p.target_install_detected);
  }
}

// The expected payloads come from the pack renderers themselves, so this pins which renderer each
// mode uses and with which arguments, not their wording.
TEST(HandoffPreviewTest, GuidePromptForMcpAgentsAndPackForTheOthers) {
  store::DesktopSettings settings;
  settings.locale = store::ReleaseLocale::kEn;
  settings.default_max_chars = 2048;
  store::ConversationDetail d = conversation_from(store::SourceId::kClaudeCode);
  store::MemoryCard card;
  card.rendered_markdown = "### Goal & Context\nShip it";

  store::HandoffPreview guide =
      build_handoff_preview(d, card, settings, {store::SourceId::kCodex}, 1000);
  // Handoff ids are "hf_" followed by exactly ten lowercase hex digits.
  EXPECT_TRUE(RE2::FullMatch(guide.handoff_id, "hf_[0-9a-f]{10}")) << guide.handoff_id;
  EXPECT_EQ(guide.payload_text,
            pack::render_mcp_guide_prompt(store::ReleaseLocale::kEn, d.summary.id, guide.handoff_id,
                                          store::SourceId::kClaudeCode, "Deploy the service"));
  // The guide prompt has the agent fetch by conversation id, so the id must appear in that exact
  // list form.
  EXPECT_NE(guide.payload_text.find("ids=[\"conv_00000000000000aa\"]"), std::string::npos);

  store::HandoffPreview clip =
      build_handoff_preview(d, card, settings, {store::SourceId::kWorkbuddy}, 1000);
  EXPECT_EQ(clip.payload_text,
            pack::render_context_pack(d, {}, card, store::ReleaseLocale::kEn, true, 2048));
  EXPECT_NE(clip.payload_text.find("Ship it"), std::string::npos);
  EXPECT_NE(clip.handoff_id, guide.handoff_id);
  // Two calls with identical arguments still get different handoff ids, so the id does not depend
  // on these inputs alone.
  EXPECT_NE(handoff::build_handoff_preview(d, card, settings, {store::SourceId::kWorkbuddy}, 1000)
                .handoff_id,
            clip.handoff_id);
}

// A per-request override, when present, beats desensitize_default. Only a desensitized payload
// reports the summary's redacted_count and drops the raw email.
TEST(HandoffPreviewTest, RedactionOverrideAndSetting) {
  struct Case {
    bool setting;
    std::optional<bool> override_choice;
    bool desensitized;
  };
  const Case cases[] = {{true, std::nullopt, true},  {false, std::nullopt, false},
                        {true, false, false},        {false, true, true}};
  for (const Case& c : cases) {
    store::DesktopSettings settings;
    settings.desensitize_default = c.setting;
    store::HandoffPreview p =
        build_handoff_preview(conversation_from(store::SourceId::kCodex), std::nullopt, settings,
                              {store::SourceId::kChatgpt, c.override_choice}, 1);
    EXPECT_EQ(p.desensitized, c.desensitized);
    EXPECT_EQ(p.redacted_count, c.desensitized ? 5u : 0u);
    EXPECT_EQ(p.payload_text.find("ops@example.com") == std::string::npos, c.desensitized);
  }
}

// The guide prompt takes display_title over title, and it always uses the redacted form, whatever
// the request's redaction choice.
TEST(HandoffPreviewTest, GuidePromptTitleIsRedactedEvenWithRedactionOff) {
  store::ConversationDetail d = conversation_from(store::SourceId::kCursor);
  d.summary.title = "raw";
  d.summary.display_title = "Ask admin@example.com";
  store::DesktopSettings settings;
  settings.desensitize_default = false;
  store::HandoffPreview p =
      build_handoff_preview(d, std::nullopt, settings, {store::SourceId::kCodex, false}, 1);
  EXPECT_FALSE(p.desensitized);
  EXPECT_EQ(p.payload_text.find("admin@example.com"), std::string::npos) << p.payload_text;
  EXPECT_NE(p.payload_text.find("Ask [REDACTED:email]"), std::string::npos) << p.payload_text;
}

// The store fixture supplies db(), import() and exec() over a live database.
class PrepareHandoffPreviewTest : public testing::StoreTest {};

TEST_F(PrepareHandoffPreviewTest, ReadsTheStoreAndPassesErrorsOn) {
  auto missing = prepare_handoff_preview(db(), "conv_missing", {store::SourceId::kCodex});
  ASSERT_FALSE(missing.has_value());
  // A missing conversation surfaces as an error whose message is the bare code
  // "conversation_not_found".
  EXPECT_EQ(missing.error().message(), "conversation_not_found");

  std::string id = import(testing::conversation(store::SourceId::kClaudeCode, "s1", "Fix the build",
                                                {testing::msg("user", "please fix")}));
  auto preview = prepare_handoff_preview(db(), id, {store::SourceId::kCodex, std::nullopt, false});
  ASSERT_TRUE(preview.has_value()) << preview.error().full();
  EXPECT_EQ(preview->from_source_id, store::SourceId::kClaudeCode);
  EXPECT_FALSE(preview->target_install_detected);
  // The preview is built from the stored conversation, so its id and the freshly made handoff id
  // both appear in the guide payload.
  EXPECT_NE(preview->payload_text.find("ids=[\"" + id + "\"]"), std::string::npos);
  EXPECT_NE(preview->payload_text.find(preview->handoff_id), std::string::npos);

  // The card is read for every mode, and a failing read fails the preview.
  exec("ALTER TABLE memory_cards RENAME TO memory_cards_gone");
  EXPECT_FALSE(prepare_handoff_preview(db(), id, {store::SourceId::kCodex}).has_value());
}

}  // namespace
}  // namespace quorvel::handoff
