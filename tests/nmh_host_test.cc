/*
 * Tests the native-messaging host: option parsing, reading and writing length-prefixed frames, and
 * the serve loop against a real store from the HostTest fixture. A frame is a 4-byte length in
 * host byte order followed by a JSON body. The helpers here build such input and split captured
 * output back into bodies. StringOutput records what the host writes and can fail a chosen write,
 * and TextChunkReader feeds input in fixed-size pieces so results can be checked not to depend on
 * how reads are split. The serve helper lends the fixture's store to a Host and takes it back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host.h"
#include "source_test_util.h"
#include "nmh/host_fixture.h"

namespace quorvel::nmh {
namespace {

using quorvel::testing::TextChunkReader;
using testing::web_capture;
using testing::Json;


// Output that appends each successful write to bytes and counts flushes, failing one chosen write.
class StringOutput final : public FrameOutput {
 public:
  // The post-decrement test passes for N, N-1, …, 1 and fails at 0, so 3 lets three writes through
  // and fails the fourth. The counter then wraps, so later writes succeed again; SIZE_MAX in
  // effect never fails.
  size_t fail_after_writes = SIZE_MAX;
  std::string bytes;
  int flushes = 0;
  Status write(std::string_view b) override {
    if (fail_after_writes-- == 0) return fail("broken pipe");
    bytes.append(b);
    return {};
  }
  Status flush() override {
    ++flushes;
    return {};
  }
};

// Copies n's memory as-is, so the bytes are in host byte order; on a little-endian machine 5
// becomes 05 00 00 00.
std::string length_prefix(uint32_t n) {
  std::string out(4, '\0');
  std::memcpy(out.data(), &n, 4);
  return out;
}

// The body size is narrowed to 32 bits for the prefix.
std::string frame(const std::string& body) { return length_prefix(body.size()) + body; }

// The reply bodies in `bytes`, which must be whole frames.
std::vector<std::string> bodies(const std::string& bytes) {
  std::vector<std::string> out;
  // Reads 4 bytes as the length n, takes the next n bytes, then skips 4 + n to the next prefix.
  for (size_t pos = 0; pos < bytes.size();) {
    uint32_t n = 0;
    std::memcpy(&n, bytes.data() + pos, 4);
    out.push_back(bytes.substr(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

const std::string kPing = R"({"action":"ping"})";
const std::string kPong = R"({"appVersion":"0.2.0","enabledCloudSources":[],"locale":"zh-CN","ok":true})";
const std::string kInvalidFrame = R"({"error":"invalid_frame","ok":false})";

// Rows show that the first --db wins and its value is taken verbatim, even when empty or shaped
// like a flag. Spellings such as --DB or --db=x are ignored. An argument consumed as the --db
// value is never the origin, "x" yields no origin, and a trailing --db with no value is an error
// even after an origin.
TEST(NmhOptions, CommandLineTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> db;
    std::optional<std::string> origin;
    std::string error;
  } cases[] = {
      {{}, {}, {}, ""},
      {{"--db", "/a.db"}, "/a.db", {}, ""},
      {{"--db", "/a.db", "--db", "/b.db"}, "/a.db", {}, ""},
      {{"--db", "--db"}, "--db", {}, ""},
      {{"--db", ""}, "", {}, ""},
      {{"--db", " rel "}, " rel ", {}, ""},
      {{"--DB", "x"}, {}, {}, ""},
      {{"--db=x"}, {}, {}, ""},
      {{"chrome-extension://abc/", "--parent-window=0"}, {}, "chrome-extension://abc/", ""},
      {{"--db", "chrome-extension://x/", "chrome-extension://abc/"}, "chrome-extension://x/",
       "chrome-extension://abc/", ""},
      {{"--db"}, {}, {}, "missing --db value"},
      {{"chrome-extension://abc/", "--db"}, {}, {}, "missing --db value"},
      {{"x", "--db", "\xff"}, "\xff", {}, ""},
  };
  for (const Case& c : cases) {
    auto r = parse_options(c.args);
    // Error rows check only the message, not the parsed fields.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->db_path, c.db);
    EXPECT_EQ(r->caller_origin, c.origin);
  }
  // The id is whatever follows the scheme, with or without a trailing slash; nothing after the
  // scheme gives an empty id.
  EXPECT_EQ(extension_id_of_origin("chrome-extension://abcdef/"), "abcdef");
  EXPECT_EQ(extension_id_of_origin("chrome-extension://abcdef"), "abcdef");
  EXPECT_EQ(extension_id_of_origin("chrome-extension://"), "");
}

// Only empty input is kEnd. A partial prefix, a zero length, a length above kMaxFrameBytes and a
// short body are all kInvalid. Lengths 1 and exactly kMaxFrameBytes give a body of that size.
TEST(NmhFrames, ReadingEdges) {
  struct Case {
    std::string name;
    std::string input;
    FrameRead result;
    size_t body_size;
  } cases[] = {
      {"empty input", "", FrameRead::kEnd, 0},
      {"1 length byte", std::string(1, '\x05'), FrameRead::kInvalid, 0},
      {"2 length bytes", std::string(2, '\x05'), FrameRead::kInvalid, 0},
      {"3 length bytes", std::string(3, '\x05'), FrameRead::kInvalid, 0},
      {"length 0", length_prefix(0) + "xx", FrameRead::kInvalid, 0},
      {"length 1 MiB + 1", length_prefix(kMaxFrameBytes + 1) + "x", FrameRead::kInvalid, 0},
      {"body cut short", length_prefix(5) + "abcd", FrameRead::kInvalid, 0},
      {"length 1", frame("7"), FrameRead::kFrame, 1},
      {"length 1 MiB", frame(std::string(kMaxFrameBytes, ' ')), FrameRead::kFrame, kMaxFrameBytes},
  };
  for (const Case& c : cases) {
    // Each row is read in pieces of 1, 3 and 65536 bytes, so the result must not depend on how the
    // reads are split.
    for (size_t step : {size_t{1}, size_t{3}, size_t{65536}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(step));
      TextChunkReader in(c.input, step);
      std::string body;
      EXPECT_EQ(read_frame(in, body), c.result);
      if (c.result == FrameRead::kFrame) {
        EXPECT_EQ(body.size(), c.body_size);
      }
    }
  }
  // A bad length reads no body bytes; a failing read is a framing error.
  TextChunkReader zero(length_prefix(0) + "rest");
  std::string body;
  read_frame(zero, body);
  // Reading stops right after the 4-byte prefix and leaves "rest" unread.
  EXPECT_EQ(zero.position(), 4u);
  // A reader that fails at its end makes even empty input kInvalid rather than kEnd.
  TextChunkReader broken("", 1, /*fail_at_end=*/true);
  EXPECT_EQ(read_frame(broken, body), FrameRead::kInvalid);
}

TEST(NmhFrames, WritingReplies) {
  StringOutput out;
  // The prefix bytes hold 36, the length of kInvalidFrame, low byte first; one flush follows the
  // frame.
  ASSERT_TRUE(write_frame(out, error_reply("invalid_frame")).has_value());
  EXPECT_EQ(out.bytes, std::string("\x24\x00\x00\x00", 4) + kInvalidFrame);
  EXPECT_EQ(out.flushes, 1);

  // Keys in byte order, text escaped, non-ASCII as it is.
  out.bytes.clear();
  Reply reply{{"ok", true}, {"b", "\x01\x1f\"\\/\xC3\xA9\n\t"}, {"B", nullptr}, {"a", 1}};
  ASSERT_TRUE(write_frame(out, reply).has_value());
  EXPECT_EQ(bodies(out.bytes).at(0), "{\"B\":null,\"a\":1,\"b\":\"\\u0001\\u001f\\\"\\\\/\xC3\xA9\\n\\t\",\"ok\":true}");

  // 1 MiB bodies go out; one byte more writes nothing.
  const std::string filler_key = R"({"x":""})";
  out.bytes.clear();
  // filler_key is the 8-byte body with an empty value, so a value of kMaxFrameBytes - 8 bytes
  // makes the body exactly kMaxFrameBytes.
  ASSERT_TRUE(write_frame(out, Reply{{"x", std::string(kMaxFrameBytes - filler_key.size(), 'y')}}));
  EXPECT_EQ(out.bytes.size(), 4 + kMaxFrameBytes);
  out.bytes.clear();
  // One byte over is refused with response_too_large, and nothing is written.
  auto too_large = write_frame(out, Reply{{"x", std::string(kMaxFrameBytes - filler_key.size() + 1, 'y')}});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "response_too_large");
  EXPECT_EQ(out.bytes, "");
}

class NmhHostTest : public testing::HostTest {
 protected:
  // Serves `input` with this store and returns the reply bodies.
  std::vector<std::string> serve(const std::string& input,
                                 std::optional<std::string> caller = std::nullopt,
                                 size_t step = 65536) {
    // The Host takes ownership of the store, so db_ is emptied here and refilled from host.store()
    // after serving, letting the fixture query what was written.
    Host host(std::move(*db_), std::move(caller));
    db_.reset();
    TextChunkReader in(input, step);
    StringOutput out;
    host.serve(in, out);
    db_.emplace(std::move(*host.store()));
    return bodies(out.bytes);
  }
};

// Non-JSON bodies, bodies with trailing bytes or an embedded NUL, and unknown shapes each get
// invalid_request, and serving goes on. The array-form ping is answered. The zero-length prefix
// gets invalid_frame and ends serving, so the final ping is never answered.
TEST_F(NmhHostTest, FramesAreAnsweredInOrderUntilAnUnreadableOne) {
  const std::string input = frame(kPing) + frame("nope") + frame(R"({"action":"ping"} x)") +
                            frame(std::string(R"({"action":"ping"})") + '\0' + "garbage") +
                            frame(R"(["ping"])") + length_prefix(0) + frame(kPing);
  for (size_t step : {size_t{1}, size_t{65536}}) {
    EXPECT_EQ(serve(input, std::nullopt, step),
              (std::vector<std::string>{kPong, R"({"error":"invalid_request","ok":false})",
                                        R"({"error":"invalid_request","ok":false})",
                                        R"({"error":"invalid_request","ok":false})", kPong,
                                        kInvalidFrame}));
  }
  // Empty input gives no replies; a 2-byte partial prefix after a ping ends with invalid_frame.
  EXPECT_EQ(serve(""), std::vector<std::string>{});
  EXPECT_EQ(serve(frame(kPing) + "\x01\x00"), (std::vector<std::string>{kPong, kInvalidFrame}));
}

TEST_F(NmhHostTest, UndecodableBodiesLeaveNoHeartbeat) {
  // Both bodies are JSON but not requests; neither records a heartbeat.
  serve(frame("{}") + frame("[]"));
  EXPECT_EQ(db().get_extension_heartbeat().value(), std::nullopt);
}

TEST_F(NmhHostTest, StopsAfterAFailedWrite) {
  Host host(std::move(*db_), std::nullopt);
  db_.reset();
  TextChunkReader in(frame(kPing) + frame(kPing) + frame(kPing));
  StringOutput out;
  out.fail_after_writes = 3;  // the second reply's body fails
  host.serve(in, out);
  // Each reply is written as prefix then body, so the fourth write is the second body. Serving
  // stops there, and the third frame is not fully read.
  EXPECT_EQ(out.bytes, frame(kPong) + length_prefix(kPong.size()));
  EXPECT_LT(in.position(), 3 * frame(kPing).size());
}

TEST_F(NmhHostTest, CallerOriginMustMatchTheRegisteredExtension) {
  // Until an extension id is saved, any caller origin is served.
  const std::string refused = R"({"error":"origin_not_allowed","ok":false})";
  // No registered id: anyone the browser lets through is served.
  EXPECT_EQ(serve(frame(kPing), "intruder"), std::vector<std::string>{kPong});

  ASSERT_TRUE(db().save_extension_id("abcdefghijklmnopabcdefghijklmnop"));
  // Clears the heartbeat setting so the null check below sees only what serving records.
  exec("DELETE FROM settings WHERE key = 'extension_last_heartbeat_at'");
  enable(store::SourceId::kChatgpt);
  const std::string input = frame(kPing) + frame(testing::upsert(web_capture("chatgpt", "e1"))) +
                            frame("{}");
  // A different caller is refused for both ping and upsert, but {} still gets invalid_request, so
  // decoding comes before the origin check. Nothing is stored and no heartbeat is written.
  EXPECT_EQ(serve(input, "intruder"),
            (std::vector<std::string>{refused, refused, R"({"error":"invalid_request","ok":false})"}));
  EXPECT_EQ(db().get_extension_heartbeat().value(), std::nullopt);
  EXPECT_EQ(count("conversations"), "0\n");

  // The registered id as caller is served.
  EXPECT_EQ(serve(frame(kPing), "abcdefghijklmnopabcdefghijklmnop").at(0).find("\"ok\":true") !=
                std::string::npos,
            true);
  EXPECT_EQ(serve(frame(kPing), std::nullopt).size(), 1u);
  // A heartbeat exists once a matching caller has been served.
  EXPECT_NE(db().get_extension_heartbeat().value(), std::nullopt);
}

// Opening a database under a regular file fails, and the Host built from that failed result has no
// store. Every decodable request gets storage_error with the open error's message, and the
// 25-element batch reports 20 failed, 5 skipped and none stored. The undecodable body still gets
// invalid_request, and the 2-byte partial prefix ends with invalid_frame.
TEST(NmhHostFailedOpen, EveryDecodableRequestGetsTheOpenError) {
  auto dir = quorvel::testing::make_temp_dir();
  std::ofstream(dir.path() / "file") << "x";
  auto store = store::QuorvelDb::open_read_write(dir.path() / "file" / "sub" / "quorvel.db");
  ASSERT_FALSE(store.has_value());
  const std::string message = store.error().message();
  Host host(std::move(store), std::nullopt);
  EXPECT_EQ(host.store(), nullptr);

  Json batch = Json::array();
  for (int i = 0; i < 25; ++i) batch.push_back(i);
  const std::string input = frame(kPing) + frame(testing::batch(batch)) + frame("nope") +
                            frame(testing::claim("t", "claude")) + std::string(2, '\0');
  TextChunkReader in(input);
  StringOutput out;
  host.serve(in, out);
  const Reply error = {{"error", "storage_error"}, {"message", message}, {"ok", false}};
  Reply batch_error = error;
  // update overwrites or adds these members on a copy of the common error.
  batch_error.update(Reply{{"failedCount", 20}, {"skippedCount", 5}, {"storedCount", 0}});
  EXPECT_EQ(bodies(out.bytes),
            (std::vector<std::string>{base::json::dump_compact(error),
                                      base::json::dump_compact(batch_error),
                                      R"({"error":"invalid_request","ok":false})",
                                      base::json::dump_compact(error), kInvalidFrame}));
}

}  // namespace
}  // namespace quorvel::nmh
