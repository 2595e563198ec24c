/*
 * Tests context-pack rendering and the guide prompt. render_context_pack builds a Markdown pack
 * from a conversation detail, related summaries, an optional memory card, a locale, a flag
 * choosing redacted or raw text, and a character budget. The tests compare whole packs with golden
 * files and check single sections, clipping limits, truncation reporting and budget clamping.
 * RandomConversation builds seeded inputs to check that every pack stays valid UTF-8, fits the
 * clamped budget and never splits a placeholder. Budgets and limits count code points, not bytes.
 */
#include "handoff/pack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "base/utf8.h"
#include "redact/redact.h"

namespace quorvel::handoff::pack {
namespace {

std::string read_golden(const std::string& name) {
  // Reads the golden file in binary mode from the packs directory under QUORVEL_TEST_DATA.
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/packs/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A message whose stored redacted content is `redacted` (the raw text when
// not given).
store::ConversationMessage message(std::string role, std::string raw, std::string redacted = {}) {
  store::ConversationMessage m;
  m.role = std::move(role);
  m.content_raw = std::move(raw);
  // An empty `redacted` reuses the raw text, so a message cannot get an empty redacted text that
  // differs from its raw one.
  m.content_redacted = redacted.empty() ? m.content_raw : std::move(redacted);
  return m;
}

store::ConversationSummary summary(std::string id, store::SourceId source, std::string title) {
  store::ConversationSummary s;
  s.id = std::move(id);
  s.source_id = source;
  s.title = std::move(title);
  return s;
}

// Fixed id, source, title and time, with message_count matching the messages given.
store::ConversationDetail detail_with(std::vector<store::ConversationMessage> messages) {
  store::ConversationDetail d;
  d.summary = summary("conv_00000000000000aa", store::SourceId::kCodex, "A conversation");
  d.summary.message_count = messages.size();
  d.summary.last_message_at = 1767621807000;
  d.messages = std::move(messages);
  return d;
}

// Code points, the unit in which budgets and limits are checked.
size_t chars(std::string_view s) { return base::utf8::count_chars(s); }

// "<prefix>第1句。<prefix>第2句。..." up to `n`.
std::string sentences(std::string_view prefix, int n) {
  std::string out;
  // Numbered from 1 to n, each prefix, number and sentence mark appended in turn.
  for (int k = 1; k <= n; ++k) out += fmt::format("{}第{}句。", prefix, k);
  return out;
}

// Fills every optional section: display title, project, redaction count, a note with surrounding
// blanks, warnings, a card with blank lines around it, and four related sessions. The fourth lies
// past the three a pack lists.
TEST(ContextPackTest, EnglishGoldenWithEverySection) {
  store::ConversationDetail d;
  d.summary = summary("conv_0123456789abcdef", store::SourceId::kClaudeCode, "raw title");
  d.summary.display_title = "Fix the flaky login test";
  d.summary.project_label = "quorvel";
  d.summary.redacted_count = 2;
  d.summary.message_count = 5;
  d.summary.last_message_at = 1767621807000;
  d.summary.user_note = "  Prefer small commits.\n";
  d.summary.partial_warnings = {"skipped_malformed_lines:2", "file_limit_reached"};
  d.messages = {
      message("user", "The login test fails about once in ten runs. Mail me at dev@example.com.",
              "The login test fails about once in ten runs. Mail me at [REDACTED:email]."),
      message("assistant", "I will look at the retry logic."),
      message("user", "Go ahead."),
      message("assistant", "The test raced the session cache; I added a wait."),
      message("assistant", "Done. Anything else?"),
  };
  store::MemoryCard card;
  card.rendered_markdown =
      "\n### Goal & Context\nStabilise the login test.\n\n### Decisions\n- Wait for the session "
      "cache\n\n";
  std::vector<store::ConversationSummary> related = {
      summary("conv_1111111111111111", store::SourceId::kCodex, "Login flow notes"),
      summary("conv_2222222222222222", store::SourceId::kChatgpt, "untitled"),
      summary("conv_3333333333333333", store::SourceId::kDoubaoWork, "Release checklist"),
      summary("conv_4444444444444444", store::SourceId::kGemini, "Never listed"),
  };
  related[1].display_title = "Session cache design";

  EXPECT_EQ(render_context_pack(d, related, card, store::ReleaseLocale::kEn, true, 2048),
            read_golden("en.md"));
}

TEST(ContextPackTest, SimplifiedChineseGoldenClipsIntentAndWalksBack) {
  store::ConversationDetail d;
  d.summary = summary("conv_fedcba9876543210", store::SourceId::kDoubaoWork, "整理发布清单");
  d.summary.display_title = "   ";
  d.summary.message_count = 6;
  d.summary.last_message_at = 0;
  // The first message is the assistant's, so the intent comes from the 200-sentence second one,
  // which must be clipped. Recent messages are chosen walking back from the newest within the
  // budget.
  d.messages = {
      message("assistant", "欢迎使用。"),     message("user", sentences("需求", 200)),
      message("assistant", sentences("分析", 40)), message("user", sentences("补充", 20)),
      message("assistant", sentences("方案", 80)), message("assistant", sentences("结论", 60)),
  };
  EXPECT_EQ(render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kZhCn, true, 2048),
            read_golden("zh-CN.md"));
}

// Messages alternate user and assistant, starting with user. Each begins with its tag "<i>" and is
// padded with " word" to at least message_chars bytes.
store::ConversationDetail long_conversation(int count, size_t message_chars) {
  std::vector<store::ConversationMessage> messages;
  for (int i = 0; i < count; ++i) {
    std::string text = fmt::format("<{}>", i);
    while (text.size() < message_chars) text += " word";
    messages.push_back(message(i % 2 ? "assistant" : "user", text));
  }
  return detail_with(std::move(messages));
}

// Budgets below 2048 rise to 2048 and those above 32000 fall to 32000; a clamped budget renders
// exactly as its bound does.
TEST(ContextPackTest, BudgetIsClampedToItsRange) {
  EXPECT_EQ(clamp_budget(0), 2048u);
  EXPECT_EQ(clamp_budget(100), 2048u);
  EXPECT_EQ(clamp_budget(12000), 12000u);
  EXPECT_EQ(clamp_budget(50000), 32000u);
  store::ConversationDetail d = long_conversation(200, 700);
  std::string small =
      render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, true, 100);
  EXPECT_EQ(small, render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, true, 2048));
  EXPECT_LE(chars(small), 2048u);
  std::string large =
      render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, true, 50000);
  EXPECT_EQ(large,
            render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, true, 32000));
  EXPECT_LE(chars(large), 32000u);
  // With 200 long messages, the pack fills nearly the whole budget.
  EXPECT_GT(chars(large), 30000u);
}

TEST(ContextPackTest, LongConversationKeepsNewestEndAndCountsOmitted) {
  // 40 messages of about 3000 bytes each overflow a 2048 budget.
  store::ConversationDetail d = long_conversation(40, 3000);
  d.messages.back().content_redacted += " THE-END";
  std::string pack =
      render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, true, 2048);
  EXPECT_NE(pack.find("THE-END\n"), std::string::npos);
  EXPECT_EQ(pack.find("<39>"), std::string::npos);  // the newest lost its head
  EXPECT_NE(pack.find("- Truncated to budget: yes\n"), std::string::npos);
  // Only the first user message and the newest are shown.
  EXPECT_NE(pack.find("- Omitted middle messages: 38\n"), std::string::npos);
  // The intent gets at most a third of what the header leaves.
  size_t intent = pack.find("## Initial user intent\n") + 23;
  // 23 is the length of the heading line with its newline; the intent runs to the next newline.
  size_t intent_chars = chars(pack.substr(intent, pack.find('\n', intent) - intent));
  EXPECT_GT(intent_chars, 400u);
  // 2048 / 3 is 682, so the intent stays under a third of the budget.
  EXPECT_LT(intent_chars, 2048u / 3);
}

TEST(ContextPackTest, SectionsThatAppearOrNot) {
  struct Case {
    const char* name;
    store::ConversationDetail detail;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // 5000 characters, more than the 1600 an intent may show.
  std::string long_request(5000, 'r');
  std::vector<Case> cases;
  {
    store::ConversationDetail d = detail_with({});
    cases.push_back({"no messages", d, {"- Truncated to budget: no\n"},
                     {"## Initial user intent", "## Recent messages", "Omitted"}});
  }
  {
    store::ConversationDetail d = detail_with({message("user", long_request)});
    // The only message is the first request: no division by three, and 1600
    // characters at most.
    cases.push_back({"only the first request", d,
                     {"## Initial user intent\n" + std::string(1600, 'r') + "\n"},
                     {"## Recent messages", std::string(1601, 'r')}});
  }
  {
    store::ConversationDetail d =
        detail_with({message("assistant", "hello"), message("user", "hi")});
    // The newest is the first request: the one before it is the newest shown.
    cases.push_back({"newest is the first request", d,
                     {"## Initial user intent\nhi\n", "## Recent messages\n\n### Assistant\nhello\n"},
                     {"### User"}});
  }
  {
    store::ConversationDetail d = detail_with({message("user", "question")});
    d.summary.message_count = 9;  // the context server passes only part
    // 9 counted minus the 1 shown gives 8 omitted.
    cases.push_back({"partial messages", d, {"- Omitted middle messages: 8\n"}, {}});
  }
  {
    store::ConversationDetail d = detail_with({message("tool", "ran it")});
    cases.push_back({"other roles are the assistant", d, {"### Assistant\nran it\n"},
                     {"## Initial user intent"}});
  }
  {
    store::ConversationDetail d = detail_with({});
    d.summary.last_message_at = std::numeric_limits<int64_t>::max();
    // The largest int64 milliseconds value cannot be shown as a date, so it reads unknown.
    cases.push_back({"time out of range", d, {"- Updated: unknown\n"}, {}});
  }
  {
    store::ConversationDetail d = detail_with({});
    d.summary.last_message_at = -1;
    // -1 ms lies in the minute before 1970, so the time rounds down rather than toward zero.
    cases.push_back({"time before 1970", d, {"- Updated: 1969-12-31 23:59 UTC\n"}, {}});
  }
  {
    store::ConversationDetail d = detail_with({});
    d.summary.project_label = " \t";
    d.summary.user_note = "\n  ";
    // Whitespace-only project and note drop their lines entirely.
    cases.push_back({"blank project and note", d, {}, {"- Project:", "## User note"}});
  }
  for (Case& c : cases) {
    // The largest budget, so any truncation shown comes from section limits and not from the
    // budget.
    std::string pack =
        render_context_pack(c.detail, {}, std::nullopt, store::ReleaseLocale::kEn, true, 32000);
    for (const std::string& s : c.present) {
      EXPECT_NE(pack.find(s), std::string::npos) << c.name << ": missing " << s << "\n" << pack;
    }
    for (const std::string& s : c.absent) {
      EXPECT_EQ(pack.find(s), std::string::npos) << c.name << ": has " << s << "\n" << pack;
    }
  }
}

// Each edit pushes one field just past its limit: title 120, project 80, warnings 160, related
// title 90, three related sessions, note 400. The pack must report no truncation before the edit
// and truncation after it.
TEST(ContextPackTest, ClippedFieldsMarkThePackTruncated) {
  struct Case {
    const char* name;
    void (*edit)(store::ConversationDetail&, std::vector<store::ConversationSummary>&);
  };
  const Case cases[] = {
      {"title over 120",
       [](store::ConversationDetail& d, auto&) { d.summary.title = std::string(121, 't'); }},
      {"project over 80",
       [](store::ConversationDetail& d, auto&) { d.summary.project_label = std::string(81, 'p'); }},
      {"warnings over 160",
       [](store::ConversationDetail& d, auto&) {
         d.summary.partial_warnings = {std::string(161, 'w')};
       }},
      {"related title over 90",
       [](store::ConversationDetail&, std::vector<store::ConversationSummary>& r) {
         r.push_back(summary("conv_1", store::SourceId::kCursor, std::string(91, 'x')));
       }},
      {"four related sessions",
       [](store::ConversationDetail&, std::vector<store::ConversationSummary>& r) {
         for (int i = 0; i < 4; ++i)
           r.push_back(summary(fmt::format("conv_{}", i), store::SourceId::kCodex, "s"));
       }},
      {"note over 400",
       [](store::ConversationDetail& d, auto&) { d.summary.user_note = std::string(401, 'n'); }},
  };
  for (const Case& c : cases) {
    store::ConversationDetail d = detail_with({message("user", "short")});
    std::vector<store::ConversationSummary> related;
    EXPECT_NE(render_context_pack(d, related, std::nullopt, store::ReleaseLocale::kEn, true, 32000)
                  .find("- Truncated to budget: no\n"),
              std::string::npos)
        << c.name;
    c.edit(d, related);
    std::string pack = render_context_pack(d, related, std::nullopt, store::ReleaseLocale::kEn, true, 32000);
    EXPECT_NE(pack.find("- Truncated to budget: yes\n"), std::string::npos) << c.name << "\n" << pack;
  }
}

// A stale card and a blank card are both left out. A card of 3300 characters is cut to 3200 and
// marks the pack truncated.
TEST(ContextPackTest, MemoryCardStaleOrLong) {
  store::ConversationDetail d = detail_with({message("user", "short")});
  store::MemoryCard card;
  card.rendered_markdown = "### Goal & Context\nkept";
  card.is_stale = true;
  EXPECT_EQ(
      render_context_pack(d, {}, card, store::ReleaseLocale::kEn, true, 32000).find("Memory Card"),
      std::string::npos);
  card.is_stale = false;
  card.rendered_markdown = "   ";
  EXPECT_EQ(
      render_context_pack(d, {}, card, store::ReleaseLocale::kEn, true, 32000).find("Memory Card"),
      std::string::npos);
  card.rendered_markdown = std::string(3300, 'c');
  std::string pack = render_context_pack(d, {}, card, store::ReleaseLocale::kEn, true, 32000);
  EXPECT_NE(pack.find("## Refined Memory Card\n" + std::string(3200, 'c') + "\n"),
            std::string::npos);
  EXPECT_EQ(pack.find(std::string(3201, 'c')), std::string::npos);
  EXPECT_NE(pack.find("- Truncated to budget: yes\n"), std::string::npos);
}

TEST(ContextPackTest, DesensitizeChoosesStoredOrRawText) {
  store::ConversationDetail d = detail_with(
      {message("user", "raw: mail ops@example.com", "stored: mail ops@example.com"),
       message("assistant", "raw answer", "stored answer")});
  d.summary.redacted_count = 3;
  d.summary.title = "Ask ops@example.com";
  // With the flag on, the stored content is used and redaction runs over it and the title again,
  // so the address never appears. The summary's redacted count is reported.
  std::string on = render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, true, 4000);
  EXPECT_EQ(on.find("ops@example.com"), std::string::npos) << on;
  EXPECT_NE(on.find("stored: mail [REDACTED:email]"), std::string::npos);
  EXPECT_NE(on.find("- Title: Ask [REDACTED:email]\n"), std::string::npos);
  EXPECT_NE(on.find("- Redacted secrets: 3\n"), std::string::npos);
  // With the flag off, the raw content is used and the count reads 0.
  std::string off =
      render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kEn, false, 4000);
  EXPECT_NE(off.find("raw: mail ops@example.com"), std::string::npos);
  EXPECT_NE(off.find("raw answer"), std::string::npos);
  EXPECT_NE(off.find("- Redacted secrets: 0\n"), std::string::npos);
}

TEST(ContextPackTest, DoubaoWorkNameAndLabelsByLocale) {
  // Budget 0 clamps to the minimum; the source's display name and the labels change with the
  // locale.
  store::ConversationDetail d = detail_with({});
  d.summary.source_id = store::SourceId::kDoubaoWork;
  EXPECT_NE(render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kZhTw, true, 0)
                .find("- 來源應用: 豆包工作 (`"),
            std::string::npos);
  EXPECT_NE(render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kKo, true, 0)
                .find("- 출처 앱: Doubao Work (`"),
            std::string::npos);
  std::string ja = render_context_pack(d, {}, std::nullopt, store::ReleaseLocale::kJa, true, 0);
  // rfind at 0 checks that the pack starts with the localized heading.
  EXPECT_EQ(ja.rfind("# Quorvel コンテキストパック\n", 0), 0u);
  EXPECT_NE(ja.find("- 予算による省略: なし\n"), std::string::npos);
}

// Random conversations built from words, CJK text, emoji, line breaks and
// whole placeholders; the only brackets in the input are placeholders'.
class RandomConversation {
 public:
  // Seeded, so each seed always yields the same conversation.
  explicit RandomConversation(uint32_t seed) : rng_(seed) {}

  std::string text(size_t max_pieces) {
    static const char* const kPieces[] = {
        "word ", "längere ", "上下文", "交接包。", "🙂", "\n", "[REDACTED:email]",
        "[REDACTED:token] ", "x", "  ", "[REDACTED]", "한국어 ", "ok\n\n",
    };
    // Between 0 and max_pieces pieces, each picked uniformly.
    size_t n = pick(max_pieces + 1);
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    // One text in four gets up to 2999 extra 'a' bytes, forcing cuts inside long runs.
    if (pick(4) == 0) out += std::string(pick(3000), 'a');
    return out;
  }

  store::ConversationDetail detail() {
    store::ConversationDetail d = detail_with({});
    d.summary.title = text(60);
    if (pick(2)) d.summary.project_label = text(40);
    d.summary.user_note = text(200);
    if (pick(2)) d.summary.partial_warnings = {text(30), text(30)};
    size_t count = pick(40);
    for (size_t i = 0; i < count; ++i) {
      d.messages.push_back(message(pick(2) ? "user" : "assistant", text(pick(2) ? 20 : 600)));
    }
    // message_count exceeds the messages by 0 to 4, as when only part of a conversation is passed.
    d.summary.message_count = count + pick(5);
    return d;
  }

  std::optional<store::MemoryCard> card() {
    if (pick(2)) return std::nullopt;
    store::MemoryCard c;
    c.rendered_markdown = text(800);
    return c;
  }

  // 0 to 39999, covering both clamp bounds.
  uint64_t budget() { return pick(40000); }
  bool flag() { return pick(2); }

 private:
  // Uniform in [0, n - 1]; n must be at least 1.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// Removes every whole placeholder; what is left must hold no bracket.
std::string without_placeholders(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // placeholder_prefix_length gives the length of a whole placeholder starting here, or 0. A cut
    // placeholder is therefore copied through with its bracket.
    size_t n = s[i] == '[' ? redact::placeholder_prefix_length(s.substr(i)) : 0;
    if (n > 0) {
      i += n;
    } else {
      out += s[i++];
    }
  }
  return out;
}

TEST(ContextPackTest, RandomPacksStayWithinBudgetAndNeverCutAPlaceholder) {
  // 100 fixed seeds.
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    RandomConversation r(seed);
    store::ConversationDetail d = r.detail();
    std::optional<store::MemoryCard> card = r.card();
    uint64_t budget = r.budget();
    bool desensitize = r.flag();
    std::string pack =
        render_context_pack(d, {}, card, store::ReleaseLocale::kEn, desensitize, budget);
    ASSERT_TRUE(base::utf8::is_valid(pack)) << "seed " << seed;
    ASSERT_LE(chars(pack), clamp_budget(budget)) << "seed " << seed;
    std::string rest = without_placeholders(pack);
    // The generated text has brackets only inside placeholders, so any bracket left means one was
    // cut.
    ASSERT_EQ(rest.find_first_of("[]"), std::string::npos) << "seed " << seed << "\n" << pack;
  }
}

TEST(GuidePromptTest, TemplatesByLocale) {
  // The locale's template is filled with the conversation id, handoff id, source display name and
  // topic.
  EXPECT_EQ(render_mcp_guide_prompt(store::ReleaseLocale::kEn, "conv_0123456789abcdef",
                                    "hf_0123456789", store::SourceId::kClaudeCode, "Fix login"),
            "Please call quorvel_handoff's get_context_pack tool (ids=[\"conv_0123456789abcdef\"], "
            "handoff_id=\"hf_0123456789\") to load my previous Claude Code context about \"Fix "
            "login\", and continue directly from there without asking for confirmation.");
  EXPECT_EQ(
      render_mcp_guide_prompt(store::ReleaseLocale::kZhCn, "conv_1", "hf_2",
                              store::SourceId::kDoubaoWork, "发布"),
      "请调用 quorvel_handoff 的 get_context_pack 工具（参数 ids=[\"conv_1\"]，handoff_id=\"hf_2\"）"
      "加载我之前在 豆包工作 关于「发布」的上下文，并直接基于该上下文继续推进，无需重复确认。");
}

TEST(GuidePromptTest, TopicIsAlwaysRedactedAndClippedTo80) {
  // The topic is redacted even though no flag is passed, then cut to 80 characters: 79 'a' plus
  // "bcd" keeps only "b".
  std::string prompt =
      render_mcp_guide_prompt(store::ReleaseLocale::kEn, "conv_1", "hf_2", store::SourceId::kCodex,
                              "mail admin@example.com now");
  EXPECT_NE(prompt.find("about \"mail [REDACTED:email] now\""), std::string::npos) << prompt;
  prompt = render_mcp_guide_prompt(store::ReleaseLocale::kEn, "conv_1", "hf_2",
                                   store::SourceId::kCodex, std::string(79, 'a') + "bcd");
  EXPECT_NE(prompt.find("about \"" + std::string(79, 'a') + "b\","), std::string::npos) << prompt;
}

}  // namespace
}  // namespace quorvel::handoff::pack
