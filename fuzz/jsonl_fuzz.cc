// parse_jsonl never fails on in-memory input, never crashes, keeps only
// non-empty user and assistant messages in valid UTF-8, lists conversations
// in ascending id order, and gives the same result however the bytes are
// split into reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "sources/jsonl.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;
using namespace quorvel::sources;

constexpr SourceId kSources[] = {SourceId::kCodex, SourceId::kClaudeCode, SourceId::kAntigravity,
                                 SourceId::kCursor, SourceId::kWorkbuddy};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const SourceId source = kSources[data[0] % std::size(kSources)];
  const size_t piece = 1 + data[1];
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  SessionMap sessions;
  sessions["f"].metadata = Metadata{"", "preview", "2024-01-02 03:04:05", std::nullopt, false, false};

  StringReader whole(text);
  auto all = parse_jsonl(&whole, source, "/f.jsonl", "f", 0, 0, sessions);
  if (!all) std::abort();
  for (size_t i = 0; i < all->size(); ++i) {
    const IngestConversation& c = (*all)[i];
    if (i > 0 && !((*all)[i - 1].external_id < c.external_id)) std::abort();
    if (c.messages.empty() || c.first_message_at > c.last_message_at) std::abort();
    for (const auto& m : c.messages) {
      if ((m.role != "user" && m.role != "assistant") || m.text.empty()) std::abort();
      if (!utf8::is_valid(m.text)) std::abort();
    }
  }

  StringReader pieces(text, piece);
  auto again = parse_jsonl(&pieces, source, "/f.jsonl", "f", 0, 0, sessions);
  if (!again || again->size() != all->size()) std::abort();
  for (size_t i = 0; i < all->size(); ++i) {
    const auto &a = (*all)[i], &b = (*again)[i];
    if (a.external_id != b.external_id || a.messages.size() != b.messages.size() ||
        a.warnings != b.warnings) {
      std::abort();
    }
    for (size_t k = 0; k < a.messages.size(); ++k) {
      if (a.messages[k].text != b.messages[k].text) std::abort();
    }
  }
  return 0;
}
