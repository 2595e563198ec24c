/*
 * Turns a Zstandard-compressed log of JSON event lines into one conversation to ingest. FrameInput
 * reads compressed bytes in 64 KiB blocks, up to kMaxSourceFileBytes. FrameDecoder walks the
 * frames: it skips skippable ones and parses each header itself, so it can refuse an oversized
 * window before feeding the header to a zstd stream decoder. CappedDecoder bounds the decoded
 * output and probes one byte past the cap to detect truncation. parse_dsh_zstd_file passes decoded
 * lines through a LineReader into SessionEvents, which gathers session fields and messages;
 * decode_zstd_frames instead collects the whole stream into one padded buffer.
 */
#include "sources/dsh_zstd.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "redact/redact.h"
#include "sources/jsonl.h"
#include "sources/session_index.h"
#include "sources/source_json.h"

namespace quorvel::sources {
namespace {

// Standard Zstandard frame magic, read little-endian.
constexpr uint32_t kZstdMagic = 0xFD2FB528;
// Skippable frames use the 16 magics 0x184D2A50..0x184D2A5F, so the low four bits are masked off.
constexpr uint32_t kSkippableMagicMask = 0xFFFFFFF0;
constexpr uint32_t kSkippableMagic = 0x184D2A50;
// Set on the decoder context, so zstd itself also refuses larger windows after the header check
// below.
constexpr int kWindowLogMax = 24;  // 16 MiB, the decoder's own second guard
// Size of the compressed read block, and the step by which decode_zstd_frames asks for output
// room.
constexpr size_t kInputBuffer = 1 << 16;
// 4 magic + 1 descriptor + 1 window byte + 4 dictionary ID + 8 content size = 18.
constexpr size_t kMaxFrameHeader = 18;

// Little-endian: the highest byte is shifted in first. Bytes 28 B5 2F FD give 0xFD2FB528.
uint64_t read_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

Error unexpected_end() { return Error("unexpected end of zstd input"); }

// The compressed input, read in blocks through the caller's reader (at most
// kMaxSourceFileBytes), from which the walk takes exact byte counts and the
// decoder takes whatever is buffered.
class FrameInput {
 public:
  explicit FrameInput(ByteReader& in) : in_(in), buf_(kInputBuffer) {}

  // The buffered bytes, refilled when empty; empty only at the end.
  Result<std::string_view> available() {
    if (pos_ == end_ && !eof_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size(), left_));
      size_t n = 0;
      if (want) {
        auto got = in_.read(buf_.data(), want);
        if (!got) return fail(got.error());
        n = *got;
      }
      left_ -= n;
      pos_ = 0;
      end_ = n;
      eof_ = n == 0;
    }
    return std::string_view(buf_.data() + pos_, end_ - pos_);
  }
  // `n` must not exceed the size of the last view returned by available().
  void consume(size_t n) { pos_ += n; }

  // Copies up to `n` bytes; the count copied (short only at the end).
  Result<size_t> read(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto avail = available();
      if (!avail) return fail(avail.error());
      if (avail->empty()) break;
      size_t k = std::min(n - got, avail->size());
      std::memcpy(out + got, avail->data(), k);
      consume(k);
      got += k;
    }
    return got;
  }
  // Discards `n` bytes; false when the input ends first.
  Result<bool> skip(uint64_t n) {
    while (n > 0) {
      auto avail = available();
      if (!avail) return fail(avail.error());
      if (avail->empty()) return false;
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, avail->size()));
      consume(k);
      n -= k;
    }
    return true;
  }

 private:
  ByteReader& in_;
  // Remaining allowance of compressed bytes across all reads.
  uint64_t left_ = kMaxSourceFileBytes;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

struct FrameHeader {
  // The whole header, kept so it can be fed to the decoder after the walk consumed it.
  std::array<unsigned char, kMaxFrameHeader> bytes{};
  size_t size = 0;
  uint64_t window = 0;
};

// Reads the rest of a Zstandard frame header after its first five bytes and
// works out the window the frame needs.
Result<FrameHeader> read_frame_header(FrameInput& in, const unsigned char* first5) {
  FrameHeader h;
  std::memcpy(h.bytes.data(), first5, 5);
  // Descriptor bits: 7-6 are the content size flag, bit 5 marks a single segment, and bits 1-0 are
  // the dictionary ID flag.
  const unsigned char descriptor = first5[4];
  const unsigned fcs_code = descriptor >> 6;
  const bool single_segment = descriptor & 0x20;
  static constexpr size_t kDictIdSizes[] = {0, 1, 2, 4};
  const size_t dict_id_size = kDictIdSizes[descriptor & 3];
  static constexpr size_t kContentSizeSizes[] = {0, 2, 4, 8};
  // Flag 0 means one size byte in a single-segment frame and none otherwise. Flags 1, 2 and 3 mean
  // 2, 4 and 8 bytes.
  const size_t fcs_size = fcs_code == 0 ? (single_segment ? 1 : 0) : kContentSizeSizes[fcs_code];
  // The window byte is present only without the single segment bit. Descriptor 0x20 gives 5 + 0 +
  // 0 + 1 = 6 header bytes.
  h.size = 5 + (single_segment ? 0 : 1) + dict_id_size + fcs_size;
  auto got = in.read(h.bytes.data() + 5, h.size - 5);
  if (!got) return fail(got.error());
  if (*got < h.size - 5) return fail(unexpected_end());
  if (single_segment) {
    // A single-segment window equals the content size. A 2-byte field stores the size minus 256,
    // so a stored 256 means 512.
    h.window = read_le(h.bytes.data() + 5 + dict_id_size, fcs_size);
    if (fcs_size == 2) h.window += 256;
  } else {
    const unsigned wd = h.bytes[5];
    // The high five bits give the exponent and the low three add eighths. wd 0x58 gives 2^21 = 2
    // MiB. wd 0x5A gives 2 MiB + 2 × 256 KiB = 2.5 MiB.
    const uint64_t base = uint64_t{1} << (10 + (wd >> 3));
    h.window = base + (base / 8) * (wd & 7);
  }
  return h;
}

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

Error decoder_error(size_t rc) { return Error(ZSTD_getErrorName(rc)); }

// The decoded content of the frames of a stream, in the caller's buffer, one
// read at a time.
class FrameDecoder final : public ByteReader {
 public:
  explicit FrameDecoder(ByteReader& in) : in_(in) {}

  // Returns as soon as a decoder call yields output, and 0 only after the last frame. A frame that
  // ends without output just lets the loop start the next one.
  Result<size_t> read(char* buf, size_t len) override {
    while (len > 0) {
      if (!in_frame_) {
        auto started = start_frame();
        if (!started) return fail(started.error());
        if (!*started) return size_t{0};
      }
      auto avail = in_.available();
      if (!avail) return fail(avail.error());
      ZSTD_inBuffer src{avail->data(), avail->size(), 0};
      ZSTD_outBuffer dst{buf, len, 0};
      size_t rc = ZSTD_decompressStream(ctx_.get(), &dst, &src);
      // Input the decoder took is consumed before the error check, so the position stays in step.
      in_.consume(src.pos);
      if (ZSTD_isError(rc)) return fail(decoder_error(rc));
      if (rc == 0) in_frame_ = false;  // frame decoded and flushed
      if (dst.pos > 0) return dst.pos;
      // An empty view here means the input has ended. Inside a frame, with nothing consumed and
      // nothing produced, the frame is cut short.
      if (in_frame_ && avail->empty() && src.pos == 0) return fail(unexpected_end());
    }
    return size_t{0};
  }

 private:
  // Passes over skippable frames and starts the decoder on the next frame;
  // false at the end of the input.
  Result<bool> start_frame() {
    for (;;) {
      auto avail = in_.available();
      if (!avail) return fail(avail.error());
      if (avail->empty()) return false;
      unsigned char first[8];
      // Five bytes are enough for the magic plus a frame descriptor. A skippable frame needs three
      // more for its size.
      auto got = in_.read(first, 5);
      if (!got) return fail(got.error());
      if (*got < 5) return fail(unexpected_end());
      const uint32_t magic = static_cast<uint32_t>(read_le(first, 4));
      if ((magic & kSkippableMagicMask) == kSkippableMagic) {
        auto more = in_.read(first + 5, 3);
        if (!more) return fail(more.error());
        if (*more < 3) return fail("short skippable frame");
        // The skippable size is the little-endian word at bytes 4..7.
        auto skipped = in_.skip(read_le(first + 4, 4));
        if (!skipped) return fail(skipped.error());
        if (!*skipped) return fail("short skippable frame");
        continue;
      }
      if (magic != kZstdMagic) return fail("invalid zstd frame");
      auto header = read_frame_header(in_, first);
      if (!header) return fail(header.error());
      if (header->window > kMaxDecodedBytes) return fail("zstd_window_too_large");
      // Created once and reused for every frame. A session-only reset keeps the window limit set
      // here.
      if (!ctx_) {
        ctx_.reset(ZSTD_createDCtx());
        if (!ctx_) return fail("out of memory for the zstd decoder");
        ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      }
      ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
      // The header was consumed during the walk, so it is replayed to the decoder with no output
      // room before the frame's remaining bytes.
      ZSTD_inBuffer given{header->bytes.data(), header->size, 0};
      ZSTD_outBuffer none{nullptr, 0, 0};
      size_t rc = ZSTD_decompressStream(ctx_.get(), &none, &given);
      if (ZSTD_isError(rc)) return fail(fmt::format("zstd_decode_err:{}", ZSTD_getErrorName(rc)));
      in_frame_ = true;
      return true;
    }
  }

  FrameInput in_;
  DCtx ctx_;
  bool in_frame_ = false;
};

// At most `cap` decoded bytes. Read to its end, it tells whether more
// content followed the cap (decoding one byte more to find out).
class CappedDecoder final : public ByteReader {
 public:
  CappedDecoder(ByteReader& in, size_t cap) : frames_(in), left_(cap) {}

  Result<size_t> read(char* buf, size_t len) override {
    // Once the cap is reached, a single extra byte is decoded to learn whether content continues.
    // Later calls return 0 without probing.
    if (left_ == 0) {
      if (!probed_) {
        char probe;
        auto more = frames_.read(&probe, 1);
        if (!more) return fail(more.error());
        truncated_ = *more > 0;
        probed_ = true;
      }
      return size_t{0};
    }
    // Never asks for more than the bytes left under the cap.
    auto n = frames_.read(buf, std::min(len, left_));
    if (!n) return fail(n.error());
    left_ -= *n;
    return *n;
  }

  bool truncated() const { return truncated_; }

 private:
  FrameDecoder frames_;
  size_t left_;
  bool probed_ = false;
  bool truncated_ = false;
};

// Room for at least `need` decoded bytes plus padding, growing by doubling.
void reserve_output(DecodedStream& out, size_t need, size_t cap) {
  // Grows to at least double the capacity, and to at least 64 KiB, but no more than cap plus
  // padding unless `need` itself demands it. A capacity of 100000 grows to 200000 when that covers
  // the request.
  size_t want = need + kRecordPadding;
  if (out.capacity >= want) return;
  size_t grown = std::max(want, std::min(std::max(out.capacity * 2, size_t{1} << 16),
                                         cap + kRecordPadding));
  // The new buffer is uninitialized; only the first out.size bytes are copied into it.
  auto bigger = std::make_unique_for_overwrite<char[]>(grown);
  if (out.size) std::memcpy(bigger.get(), out.buffer.get(), out.size);
  out.buffer = std::move(bigger);
  out.capacity = grown;
}

bool is_positive_integer(JsonValue v) {
  using simdjson::dom::element_type;
  int64_t n = 0;
  if (v.type() == element_type::UINT64) return true;  // beyond the signed range
  return v.type() == element_type::INT64 && !v.get_int64().get(n) && n > 0;
}

// What one event line says, gathered over the whole file.
struct SessionEvents {
  // Later session events replace id and cwd only when they carry them, while created_at is
  // overwritten each time. subagent stays true once set.
  std::optional<std::string> session_id;
  std::optional<std::string> cwd;
  std::optional<int64_t> created_at;
  bool subagent = false;
  std::vector<store::IngestMessage> messages;

  // Text is taken from content parts of the three listed kinds and cleaned. A message whose text
  // is empty after cleaning is dropped.
  void add_message(std::string_view role, std::optional<JsonValue> content,
                   std::optional<int64_t> time) {
    static constexpr std::array<std::string_view, 3> kKinds = {"text", "input_text",
                                                               "output_text"};
    if (!content) return;
    std::string text = redact::clean_text(extract_content_text(*content, kKinds));
    if (text.empty()) return;
    messages.push_back(store::IngestMessage{std::string(role), std::move(text), time});
  }

  void add(JsonValue event) {
    std::string_view type = as_text(field(event, "type")).value_or(std::string_view());
    auto time_value = field(event, "time");
    // "time" is preferred, and "timestamp" is used when it is absent.
    if (!time_value) time_value = field(event, "timestamp");
    std::optional<int64_t> time = parse_timestamp_ms(time_value);
    if (type == "session") {
      if (auto id = as_text(field(event, "id"))) session_id = std::string(*id);
      if (auto dir = as_text(field(event, "cwd"))) cwd = std::string(*dir);
      created_at = parse_timestamp_ms(field(event, "createdAt"));
      if (auto depth = field(event, "delegationDepth")) subagent = subagent || is_positive_integer(*depth);
    } else if (type == "user" || type == "assistant" || type == "turn/user" ||
               type == "turn/assistant" || type == "message") {
      // Fields are read from "data" when the event has it, otherwise from the event itself.
      JsonValue payload = field(event, "data").value_or(event);
      std::string_view role;
      if (auto given = as_text(field(payload, "role"))) {
        // A role other than user or assistant drops the event. A "message" event without a role is
        // dropped. Other types take their role from their name, so "turn/assistant" becomes
        // assistant.
        if (*given != "user" && *given != "assistant") return;
        role = *given;
      } else if (type == "message") {
        return;
      } else {
        role = type.ends_with("assistant") ? "assistant" : "user";
      }
      // Content is looked up as payload "content", then payload "text", then event "content".
      auto content = field(payload, "content");
      if (!content) content = field(payload, "text");
      if (!content) content = field(event, "content");
      add_message(role, content, time);
    } else if (type == "agent/inbox/spliced") {
      auto data = field(event, "data");
      if (!data) return;
      simdjson::dom::array inserted;
      if (auto list = field(*data, "inserted"); !list || list->get_array().get(inserted)) return;
      for (JsonValue item : inserted) {
        std::string_view role = "user";
        if (auto given = as_text(field(item, "role"))) {
          if (*given != "user" && *given != "assistant") continue;
          role = *given;
        }
        auto content = field(item, "content");
        if (!content) content = field(item, "text");
        add_message(role, content, time);
      }
    }
  }
};

}  // namespace

// Each round asks for room for up to 64 KiB more output, never past the cap. Starting empty, that
// is min(cap, 65536) bytes.
Result<DecodedStream> decode_zstd_frames(ByteReader& reader, size_t cap) {
  CappedDecoder in(reader, cap);
  DecodedStream out;
  for (;;) {
    reserve_output(out, std::min(cap, out.size + kInputBuffer), cap);
    size_t room = out.capacity - kRecordPadding - out.size;
    auto n = in.read(out.buffer.get() + out.size, room);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.size += *n;
  }
  out.truncated = in.truncated();
  // The padding after the content is zeroed, so reads past the end find zeros.
  std::memset(out.buffer.get() + out.size, 0, kRecordPadding);
  return out;
}

Result<std::optional<store::IngestConversation>> parse_dsh_zstd_file(ByteReader& in,
                                                                     std::string_view source_path,
                                                                     std::string_view fallback_id,
                                                                     int64_t mtime_ms,
                                                                     int64_t size) {
  // Decoded a block at a time into the line reader's buffer: only the line
  // being read is held, never the whole decoded stream.
  CappedDecoder decoded(in, kMaxDecodedBytes);
  LineReader lines(decoded);
  SessionEvents events;
  RecordParser parser;
  std::string_view line;
  for (;;) {
    auto more = lines.next(&line);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (is_blank_line(line)) continue;
    if (auto event = parser.parse(line)) events.add(*event);
  }
  const uint64_t oversized = lines.oversized();
  // Sessions marked as delegated and sessions with no usable message give an empty optional, not
  // an error.
  if (events.subagent || events.messages.empty()) return std::optional<store::IngestConversation>();

  store::IngestConversation c;
  c.source_id = store::SourceId::kDeepseekHarness;
  c.external_id = events.session_id.value_or(std::string(fallback_id));
  // The title is the first user text, or else the external id.
  c.title = first_user_text(events.messages).value_or(c.external_id);
  if (events.cwd) c.project_label = basename_label(*events.cwd);
  const TimeRange times = message_times(events.messages);
  // First time falls back from the earliest message time to the session's createdAt, then to the
  // file mtime. The last time falls back straight to the mtime.
  c.first_message_at = times.first ? *times.first : events.created_at.value_or(mtime_ms);
  c.last_message_at = times.last.value_or(mtime_ms);
  if (oversized) c.warnings.push_back(fmt::format("omitted_oversized_records:{}", oversized));
  // Set when decoded content continued past kMaxDecodedBytes.
  if (decoded.truncated()) c.warnings.emplace_back(kTruncatedZstdStream);
  c.source_path = std::string(source_path);
  c.source_mtime_ms = mtime_ms;
  c.source_size_bytes = size;
  c.messages = std::move(events.messages);
  return std::optional<store::IngestConversation>(std::move(c));
}

}  // namespace quorvel::sources
