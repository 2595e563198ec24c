// The frame loop over in-memory input, against a real store: whatever the
// bytes and however they are split into reads, every reply is one whole
// frame of at most 1 MiB holding a JSON object with a boolean "ok", and
// replies never outnumber the frames read plus one "invalid_frame".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/json.h"
#include "fragment_input.h"
#include "host.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using namespace quorvel::store;

// Hands the input out in pieces whose sizes come from the input's tail.
class PiecewiseReader final : public ChunkReader {
 public:
  PiecewiseReader(std::string_view text, std::string_view steps) : text_(text), steps_(steps) {}
  Result<std::string_view> peek() override {
    size_t step = steps_.empty() ? text_.size() : 1 + static_cast<uint8_t>(steps_[turn_ % steps_.size()]);
    return text_.substr(pos_, std::min(step, text_.size() - pos_));
  }
  void consume(size_t n) override {
    pos_ += n;
    ++turn_;
  }

 private:
  std::string_view text_, steps_;
  size_t pos_ = 0, turn_ = 0;
};

class StringOutput final : public nmh::FrameOutput {
 public:
  std::string bytes;
  Status write(std::string_view b) override {
    bytes.append(b);
    return {};
  }
  Status flush() override { return {}; }
};

// Bodies spelled out of requests, wrapped in frames by the 0xF0 marker.
constexpr std::string_view kFragments[] = {
    R"({"action":"ping"})",
    R"({"action":"upsert_conversation","conversation":{"sourceId":"chatgpt","externalId":"e","title":"t","messages":[{"role":"user","text":"hi hf_0123456789"}]}})",
    R"({"action":"upsert_conversation_chunk","transferId":"t","chunkIndex":0,"totalChunks":2,"sourceId":"chatgpt","externalId":"e","title":"t","messages":[]})",
    R"({"action":"upsert_conversation_chunk","transferId":"t","chunkIndex":1,"totalChunks":2,"sourceId":"chatgpt","externalId":"e","title":"t","messages":[["user","x",1]]})",
    R"({"action":"sync_recent_batch","conversations":[1,["claude","b","t",[["user","y",null]],null,null]]})",
    R"({"action":"claim_injection","token":"inj_x","targetSourceId":"claude"})",
    R"(["ping"])", "\"", "{", "}", "[", "]",
};

// Turns "<marker>body<marker>body..." into frames; other inputs stay raw.
std::string framed(const std::string& text) {
  if (text.empty() || text[0] != '\xF0') return text;
  std::string out;
  size_t start = 1;
  while (start <= text.size()) {
    size_t end = text.find('\xF0', start);
    if (end == std::string::npos) end = text.size();
    const auto n = static_cast<uint32_t>(end - start);
    char length[4];
    std::memcpy(length, &n, 4);
    out.append(length, 4);
    out.append(text, start, end - start);
    start = end + 1;
  }
  return out;
}

QuorvelDb* shared_store() {
  static std::optional<TempDir> dir;
  static QuorvelDb* db = [] {
    dir.emplace(TempDir::create("quorvel-nmh-fuzz-").value());
    auto opened = QuorvelDb::open_read_write(dir->path() / "quorvel.db");
    if (!opened) std::abort();
    auto* store = new QuorvelDb(std::move(*opened));
    (void)store->set_source_enabled(SourceId::kChatgpt, true);
    (void)store->set_source_enabled(SourceId::kClaude, true);
    return store;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The last byte tells how many bytes before it drive the read sizes.
  const size_t steps = size == 0 ? 0 : std::min<size_t>(data[size - 1] % 8, size - 1);
  const size_t body_size = size == 0 ? 0 : size - 1 - steps;
  const std::string input = framed(fuzz::fragment_input(data, body_size, kFragments));
  std::string_view step_bytes(reinterpret_cast<const char*>(data) + body_size, steps);

  // The store is borrowed for this input and handed back afterwards.
  QuorvelDb* store = shared_store();
  nmh::Host host(std::move(*store), std::nullopt);
  PiecewiseReader in(input, step_bytes);
  StringOutput out;
  host.serve(in, out);
  *store = std::move(*host.store());

  size_t replies = 0;
  for (size_t pos = 0; pos < out.bytes.size(); ++replies) {
    fuzz::check(out.bytes.size() - pos >= 4);
    uint32_t n = 0;
    std::memcpy(&n, out.bytes.data() + pos, 4);
    fuzz::check(n >= 1 && n <= nmh::kMaxFrameBytes && out.bytes.size() - pos - 4 >= n);
    auto reply = json::parse_strict(std::string_view(out.bytes).substr(pos + 4, n));
    fuzz::check(reply.has_value() && reply->is_object() && reply->contains("ok") &&
                (*reply)["ok"].is_boolean());
    pos += 4 + n;
  }
  // Every reply answers a frame of at least 5 bytes, but for a last
  // "invalid_frame".
  fuzz::check(replies <= input.size() / 5 + 1);
  return 0;
}
