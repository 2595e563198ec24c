// Rendering a context pack from a long conversation: 10,000 messages, a few
// of them 1 MB long, redacted on the way. The cost must follow the budget,
// not the conversation: only the messages the pack tries to place are read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "handoff/pack.h"

namespace quorvel::handoff::pack {
namespace {

constexpr size_t kMessages = 10000;
constexpr size_t kHugeBytes = 1 << 20;

std::string ordinary_text(size_t i) {
  std::string text = fmt::format("Message {}: ", i);
  while (text.size() < 200 + i % 200) text += "we changed the retry loop in src/net.cc ";
  if (i % 7 == 0) text += " mail [REDACTED:email] for access";
  return text;
}

store::ConversationDetail long_conversation(size_t newest_bytes) {
  store::ConversationDetail d;
  d.summary.id = "conv_00000000000000bb";
  d.summary.title = "A long running session";
  d.summary.message_count = kMessages;
  d.summary.last_message_at = 1767621807000;
  d.messages.reserve(kMessages);
  for (size_t i = 0; i < kMessages; ++i) {
    store::ConversationMessage m;
    m.seq = i;
    m.role = i % 2 == 0 ? "user" : "assistant";
    bool huge = i == 2000 || i == 5000 || i == 8000;
    m.content_redacted = huge ? std::string(kHugeBytes, 'x') : ordinary_text(i);
    d.messages.push_back(std::move(m));
  }
  if (newest_bytes > 0) d.messages.back().content_redacted = std::string(newest_bytes, 'y');
  return d;
}

void BM_RenderContextPack(benchmark::State& state) {
  static const store::ConversationDetail conversation = long_conversation(0);
  uint64_t budget = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::string pack = render_context_pack(conversation, {}, std::nullopt,
                                           store::ReleaseLocale::kEn, true, budget);
    benchmark::DoNotOptimize(pack);
  }
}
BENCHMARK(BM_RenderContextPack)->Arg(2048)->Arg(12000)->Arg(32000)->Unit(benchmark::kMillisecond);

// For comparison: the newest message itself is 1 MB, so the pack must
// redact it whole before clipping its end.
void BM_RenderContextPackHugeNewest(benchmark::State& state) {
  static const store::ConversationDetail conversation = long_conversation(kHugeBytes);
  for (auto _ : state) {
    std::string pack =
        render_context_pack(conversation, {}, std::nullopt, store::ReleaseLocale::kEn, true, 32000);
    benchmark::DoNotOptimize(pack);
  }
}
BENCHMARK(BM_RenderContextPackHugeNewest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::handoff::pack
