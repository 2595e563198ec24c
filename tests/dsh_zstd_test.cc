/*
 * Drives parse_dsh_zstd_file and decode_zstd_frames with compressed event logs built in memory,
 * and checks either the dumped conversation or the error text. Frames are built three ways:
 * zstd_frame from the shared test utilities, compress_streamed through the zstd library without a
 * content size, and byte-by-byte frames (le, skippable, raw_block, frame_with_window) that set
 * header fields the library would not choose. Event tests put each case in one frame and pass it
 * through parse_bytes. Frame tests vary the framing around the same chat and expect the same dump
 * or a specific failure. Cap tests call the decoder directly with a small limit.
 */
#include "sources/dsh_zstd.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "source_test_util.h"
#include "sources/jsonl.h"

namespace quorvel::sources {
namespace {

using testing::dump;
using testing::zstd_frame;

// Modification time in milliseconds handed to every parse. The expected dumps show it at both ends
// of the time range when no event carries a time, as in "1750000000000..1750000000000".
constexpr int64_t kMtime = 1750000000000;

// A streamed frame: no content size, a window descriptor instead.
std::string compress_streamed(std::string_view content) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Turning off the content size flag makes the frame header carry a window descriptor instead of
  // a frame content size.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // The buffer is sized to the compression bound plus slack so that one ZSTD_e_end call can finish
  // the frame. A return of 0 means all output was flushed; unflushed bytes or an error code fail
  // the expectation.
  std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  ZSTD_outBuffer dst{out.data(), out.size(), 0};
  size_t left = ZSTD_compressStream2(cctx, &dst, &in, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(cctx);
  // Shrink to the bytes actually written.
  out.resize(dst.pos);
  return out;
}

// Little-endian encoding of the low `n` bytes of `v`; for example, le(0x0102, 3) gives the bytes
// 02 01 00.
std::string le(uint64_t v, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string skippable(uint32_t magic, std::string_view payload) {
  // A skippable frame is its magic, a 4-byte little-endian payload length, then the payload. The
  // tests use magics from both ends of the zstd skippable range, 0x184D2A50 and 0x184D2A5F.
  return le(magic, 4) + le(payload.size(), 4) + std::string(payload);
}

// One last raw block holding `content` (under 128 KiB).
std::string raw_block(std::string_view content) {
  // The 3-byte block header packs last-block in bit 0, the block type in bits 1-2 (0 for raw) and
  // the size from bit 3. For "hello" that is 1 | 5 << 3 = 41.
  return le(1 | (content.size() << 3), 3) + std::string(content);
}

// A hand-built frame with window descriptor `wd` and one raw block.
std::string frame_with_window(uint8_t wd, std::string_view content) {
  // After the zstd magic, a frame header descriptor of 0 means no single segment, no dictionary
  // id, no checksum and no content size. The next byte is therefore the window descriptor, and the
  // block header starts at offset 6.
  return le(0xFD2FB528, 4) + std::string{'\x00', static_cast<char>(wd)} + raw_block(content);
}

// Three events: a session naming the id and working directory, a user message timed in seconds,
// and an assistant message timed in milliseconds. The dump shows both times in milliseconds.
const std::string kChat =
    R"({"type":"session","id":"dsh-1","cwd":"/work/harness","createdAt":"2025-06-01T00:00:00Z"})"
    "\n"
    R"({"type":"user","content":"Hello harness","time":1748736001})"
    "\n"
    R"({"type":"assistant","data":{"content":[{"type":"output_text","text":"Hi"}]},"timestamp":1748736002000})"
    "\n";

// Renders a parse result as one comparable string: the error message after "error: ", the
// conversation dump, or "none" when parsing succeeded without a conversation.
struct Parsed {
  Result<std::optional<store::IngestConversation>> result;
  std::string text() const {
    if (!result) return "error: " + result.error().message();
    return *result ? dump(**result) : "none";
  }
};

// `fallback` becomes the id when no session event names one. It also becomes the title when there
// is no user message.
Parsed parse_bytes(std::string_view data, std::string_view fallback = "folder-id") {
  StringReader reader(data);
  return {parse_dsh_zstd_file(reader, "/dsh/sessions/x/s.zstd", fallback, kMtime, 99)};
}

// Each expected dump starts with the id, the title (the first user text), the last path component
// of the working directory or "-", and the first..last time range. Each message line shows
// role@time, with "-" for an event without a time.
TEST(DshEvents, MessagesFromEveryEventForm) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view want;
  };
  // The cases pin how each field is chosen. An explicit role beats the event type. Payload content
  // or text beats the event's own content. Second and text times become milliseconds. The
  // session's creation time starts the range when no message is timed.
  const Case cases[] = {
      {"session, user and assistant", kChat,
       "dsh-1 | Hello harness | harness | 1748736001000..1748736002000 | \n"
       "  user@1748736001000: Hello harness\n"
       "  assistant@1748736002000: Hi\n"},
      {"turn events, roles and content fallbacks",
       R"({"type":"turn/user","data":{"content":[{"type":"input_text","text":"from turn"}]}})"
       "\n"
       R"({"type":"turn/assistant","data":{"text":"payload text"},"content":"event content"})"
       "\n"
       R"({"type":"message","data":{"role":"assistant"},"content":"event content used"})"
       "\n"
       R"({"type":"message","content":"no role: passed over"})"
       "\n"
       R"({"type":"user","role":"system","content":"a foreign role: passed over"})"
       "\n"
       R"({"type":"assistant","role":"user","content":"the payload role wins"})"
       "\n"
       R"({"type":"user","data":"not an object","content":"from the event"})"
       "\n"
       R"({"type":"user","data":{}})"
       "\n"
       R"({"type":"tool","content":"other types are ignored"})",
       "folder-id | from turn | - | 1750000000000..1750000000000 | \n"
       "  user@-: from turn\n"
       "  assistant@-: payload text\n"
       "  assistant@-: event content used\n"
       "  user@-: the payload role wins\n"
       "  user@-: from the event\n"},
      {"spliced inbox items",
       R"({"type":"agent/inbox/spliced","time":"2025-06-01T00:00:10Z","data":{"inserted":[)"
       R"({"content":"no role is user"},{"role":"assistant","text":"by text"},)"
       R"({"role":"tool","content":"skipped"},{"role":7,"content":"non-text role is user"},{"role":"user"}]}})"
       "\n"
       R"({"type":"agent/inbox/spliced","data":{"inserted":[]}})"
       "\n"
       R"({"type":"agent/inbox/spliced","inserted":[{"content":"not under data"}]})",
       "folder-id | no role is user | - | 1748736010000..1748736010000 | \n"
       "  user@1748736010000: no role is user\n"
       "  assistant@1748736010000: by text\n"
       "  user@1748736010000: non-text role is user\n"},
      {"creation time stands in for untimed messages",
       R"({"type":"session","createdAt":1748736000})"
       "\n"
       R"({"type":"assistant","content":"only the assistant"})",
       "folder-id | folder-id | - | 1748736000000..1750000000000 | \n"
       "  assistant@-: only the assistant\n"},
      {"a later session event replaces id and directory",
       R"({"type":"session","id":"first","cwd":"/a/one"})"
       "\n"
       R"({"type":"session","id":"second","cwd":"/a/two/"})"
       "\n"
       R"({"type":"user","content":"x"})",
       "second | x | two | 1750000000000..1750000000000 | \n  user@-: x\n"},
      {"invalid UTF-8, blank and non-JSON lines are ignored uncounted",
       "\xFF\xFE\n   \nnot json\n" R"({"type":"user","content":"ok"})",
       "folder-id | ok | - | 1750000000000..1750000000000 | \n  user@-: ok\n"},
      {"a subagent session yields nothing",
       R"({"type":"session","id":"child","delegationDepth":1})"
       "\n"
       R"({"type":"user","content":"delegated"})",
       "none"},
      {"depth zero or not an integer is no subagent",
       R"({"type":"session","id":"top","delegationDepth":0})"
       "\n"
       R"({"type":"session","id":"top","delegationDepth":"2"})"
       "\n"
       R"({"type":"user","content":"kept"})",
       "top | kept | - | 1750000000000..1750000000000 | \n  user@-: kept\n"},
      {"no messages yields nothing", R"({"type":"session","id":"empty"})", "none"},
  };
  // Every case goes through a single frame from zstd_frame, so only the event handling varies
  // here.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_bytes(zstd_frame(c.content)).text(), c.want) << c.name;
  }
}

// The two streamed halves split kChat at byte 40, inside the first JSON line. The outputs of both
// frames must therefore be joined before lines are split for the result to match `ok`.
TEST(DshFrames, WalkAndRefusals) {
  const std::string chat_frame = zstd_frame(kChat);
  const std::string first_half = compress_streamed(kChat.substr(0, 40));
  const std::string second_half = compress_streamed(kChat.substr(40));
  // Single segment, a one-byte dictionary id (7), a one-byte content size.
  const std::string dictionary_frame =
      le(0xFD2FB528, 4) + "\x21\x07\x05" + raw_block("hello");
  // A block of the reserved type.
  std::string corrupt = frame_with_window(0x70, kChat);
  // Byte 6 is the first byte of the block header. Setting its bits 1-2 turns the raw block into
  // the reserved block type 3.
  corrupt[6] |= 0x06;
  // Every framing that decodes must give the same dump as kChat in a plain frame.
  const std::string ok =
      "dsh-1 | Hello harness | harness | 1748736001000..1748736002000 | \n"
      "  user@1748736001000: Hello harness\n"
      "  assistant@1748736002000: Hi\n";
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  };
  // Descriptors 0x70 and 0x71 give 16 and 18 MiB windows, on either side of a 16 MiB limit. Header
  // byte 0xA0 declares a single segment with a 4-byte content size; a size of 16777217 (16 MiB
  // plus one) gets the same refusal. Inputs cut short report an end of input rather than an
  // invalid frame.
  const Case cases[] = {
      {"single-segment frame", chat_frame, ok},
      {"skippable frames are passed over",
       skippable(0x184D2A50, "meta") + chat_frame + skippable(0x184D2A5F, ""), ok},
      {"two streamed frames are joined", first_half + second_half, ok},
      {"window 16 MiB (descriptor 0x70) is accepted", frame_with_window(0x70, kChat), ok},
      {"empty input", "", "none"},
      {"window 18 MiB (descriptor 0x71)", frame_with_window(0x71, kChat),
       "error: zstd_window_too_large"},
      {"single-segment content size over 16 MiB",
       le(0xFD2FB528, 4) + "\xA0" + le(16777217, 4) + raw_block(kChat),
       "error: zstd_window_too_large"},
      {"dictionary the decoder does not have", dictionary_frame,
       "error: zstd_decode_err:Dictionary mismatch"},
      {"foreign magic", "\x28\xB5\x2F\xFE\x01\x02\x03", "error: invalid zstd frame"},
      {"garbage after a frame", chat_frame + "junk!", "error: invalid zstd frame"},
      {"short skippable frame", skippable(0x184D2A53, "12345").substr(0, 10),
       "error: short skippable frame"},
      {"skippable frame cut in its size", le(0x184D2A50, 4) + "\x01\x00",
       "error: short skippable frame"},
      {"fewer than five bytes", chat_frame.substr(0, 3), "error: unexpected end of zstd input"},
      {"frame cut in its header", frame_with_window(0x70, "").substr(0, 5),
       "error: unexpected end of zstd input"},
      {"frame cut in its data", chat_frame.substr(0, chat_frame.size() - 4),
       "error: unexpected end of zstd input"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bytes(c.data).text(), c.want) << c.name;
  // The reserved block type is expected to surface as the decoder's message alone, without the
  // zstd_decode_err prefix that the dictionary case carries.
  EXPECT_EQ(parse_bytes(corrupt).text(), "error: Data corruption detected");
}

// Event lines of at least `size` bytes: one user message, then filler.
std::string content_of_size(size_t size) {
  // Noise lines of about 1 MiB each are appended until `size` is reached, so the result can
  // overshoot by almost one line. Callers that need an exact length cut it afterwards.
  std::string s = R"({"type":"user","content":"first words"})" "\n";
  s.reserve(size + 100);
  while (s.size() < size) s += R"({"type":"noise","pad":")" + std::string(1 << 20, 'p') + "\"}\n";
  return s;
}

// decode_zstd_frames stops at `kCap` decoded bytes. It sets truncated only when more output exists
// past the cap, whether in the same frame or in a later one.
TEST(DshFrames, OutputCapEdges) {
  constexpr size_t kCap = 5000;
  // The cut at 15000 bytes ends mid-line, which does not matter here because only raw bytes are
  // compared.
  const std::string content = content_of_size(3 * kCap).substr(0, 3 * kCap);
  const std::string_view exact = std::string_view(content).substr(0, kCap);
  const std::string late = "late frame";
  struct Case {
    const char* name;
    std::string data;
    bool truncated;
    std::string want;
  };
  const std::string full(exact);
  // The last case traces the cap across frames. The first frame's 4996 bytes leave room for 4
  // more, so the second frame contributes only "late" and its remainder counts as truncated. An
  // empty frame after exactly 5000 bytes adds nothing, so that case is not truncated.
  const Case cases[] = {
      {"exactly the cap", zstd_frame(exact), false, full},
      {"exactly the cap streamed, then an empty frame",
       compress_streamed(exact) + zstd_frame(""), false, full},
      {"more in one frame", compress_streamed(content), true, full},
      {"the cap, then another frame", zstd_frame(exact) + zstd_frame(late), true, full},
      {"a later frame is cut at the cap",
       zstd_frame(exact.substr(0, kCap - 4)) + zstd_frame(late), true,
       full.substr(0, kCap - 4) + "late"},
  };
  for (const auto& c : cases) {
    StringReader reader(c.data);
    auto decoded = decode_zstd_frames(reader, kCap);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().full();
    EXPECT_EQ(decoded->truncated, c.truncated) << c.name;
    EXPECT_EQ(decoded->bytes(), c.want) << c.name;
  }
}

// Content past kMaxDecodedBytes is dropped with a warning instead of failing the parse. The first
// user line survives and the noise lines yield no messages, so one message remains.
TEST(DshFrames, ContentBeyond16MiBIsTruncated) {
  auto parsed = parse_bytes(compress_streamed(content_of_size(kMaxDecodedBytes + 1)));
  ASSERT_TRUE(parsed.result.has_value() && *parsed.result) << parsed.text();
  EXPECT_EQ((*parsed.result)->messages.size(), 1u);
  EXPECT_EQ((*parsed.result)->warnings, std::vector<std::string>{"truncated_zstd_stream"});
}

// kMaxLineBytes of content plus its JSON wrapper exceeds the line limit. Unlike blank or non-JSON
// lines, this line is counted in a warning, and the following line is still read.
TEST(DshEvents, OversizedLinesAreCounted) {
  std::string content = std::string(R"({"type":"user","content":")") +
                        std::string(kMaxLineBytes, 'x') + "\"}\n" +
                        R"({"type":"user","content":"small"})";
  auto parsed = parse_bytes(zstd_frame(content));
  ASSERT_TRUE(parsed.result.has_value() && *parsed.result);
  EXPECT_EQ((*parsed.result)->warnings, std::vector<std::string>{"omitted_oversized_records:1"});
  EXPECT_EQ((*parsed.result)->messages.size(), 1u);
}

}  // namespace
}  // namespace quorvel::sources
