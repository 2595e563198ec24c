/*
 * Exercises the host's upsert_conversation_chunk action. Chunks of one transfer id are staged as
 * rows of pending_cloud_chunks until the last index arrives; they are then assembled into one
 * conversation and stored, and the staged rows are removed. Each request goes through
 * HostTest::send against a store on a fixed clock, so created_at values and the five-minute expiry
 * can be stepped exactly. The tests pin the checks on transfer fields, the order and identity each
 * later chunk must keep, the 16 MiB ceiling, the eight-transfer limit, expiry and purging, and
 * what disabled services, failed assembly or failed writes leave staged.
 */
#include <gtest/gtest.h>

#include <string>

#include "nmh/host_fixture.h"
#include "store/ids.h"

namespace quorvel::nmh {
namespace {

using testing::web_capture;
using testing::chunk;
using testing::Json;
using testing::message;

// The exact compact replies compared against; their members appear in alphabetical key order.
const std::string kBuffered = R"({"ok":true,"reason":"chunk_buffered","stored":false})";
const std::string kDisabled = R"({"ok":true,"reason":"source_disabled","stored":false})";
const std::string kInvalidChunk = R"({"error":"invalid_chunk","ok":false})";
const std::string kSequence = R"({"error":"invalid_chunk_sequence","ok":false})";

std::string stored(const std::string& external_id) {
  return testing::stored(store::SourceId::kChatgpt, external_id);
}

// Every chunk built by part shares source chatgpt, external id conv and the title, and differs
// only in its one user message. That lets successive parts of a transfer pass the identity check.
Json part(const std::string& text) {
  return web_capture("chatgpt", "conv", Json::array({message("user", text)}));
}

class NmhChunksTest : public testing::HostTest {
 protected:
  // chatgpt must be enabled, or chunks would be answered source_disabled before any staging.
  void SetUp() override {
    HostTest::SetUp();
    enable(store::SourceId::kChatgpt);
  }

  // One line per staged row, written as transfer|index|created_at.
  std::string staged() {
    return dump("SELECT transfer_id, chunk_index, created_at FROM pending_cloud_chunks "
                "ORDER BY transfer_id, chunk_index");
  }
};

// Both staged rows show the first chunk's time although the clock moved 10 ms before the second,
// so created_at records when the transfer began. The stored messages keep chunk order as seq 0, 1
// and 2.
TEST_F(NmhChunksTest, ChunksAreStoredWhenTheLastArrives) {
  EXPECT_EQ(send(chunk("t1", 0, 3, part("one"))), kBuffered);
  clock_.advance_ms(10);
  EXPECT_EQ(send(chunk("t1", 1, 3, part("two"))), kBuffered);
  EXPECT_EQ(staged(), "t1|0|1700000000000\nt1|1|1700000000000\n");
  EXPECT_EQ(send(chunk("t1", 2, 3, part("three"))), stored("conv"));
  EXPECT_EQ(dump("SELECT seq, content_raw FROM messages ORDER BY seq"), "0|one\n1|two\n2|three\n");
  EXPECT_EQ(staged(), "");
  // A one-chunk transfer is stored at once; the finished id is free again.
  EXPECT_EQ(send(chunk("t1", 0, 1, part("again"))), stored("conv"));
}

TEST_F(NmhChunksTest, ChunkFieldsAreCheckedBeforeTheStore) {
  std::string wide;
  // Each appended piece is two bytes, so wide is 256 bytes in 128 characters. Because wide passes
  // while 129 'a' fail, the 128 limit on transfer ids counts characters, not bytes.
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string transfer_id;
    uint64_t index, total;
    std::string reply;
  } cases[] = {
      {std::string(128, 'a'), 0, 2, kBuffered},
      {wide, 0, 2, kBuffered},
      {std::string(129, 'a'), 0, 2, kInvalidChunk},
      {wide + "x", 0, 2, kInvalidChunk},
      {" \t\u2003", 0, 2, kInvalidChunk},
      {"", 0, 2, kInvalidChunk},
      {"z", 0, 0, kInvalidChunk},
      {"z", 0, 65, kInvalidChunk},
      {"z", 0, 64, kBuffered},
      {"y", 2, 2, kInvalidChunk},
      {"y", UINT64_MAX, 2, kInvalidChunk},
  };
  // The cases also show that a blank or empty id is refused, totalChunks must be 1 to 64, and the
  // index must be below total, so index 2 of 2 and UINT64_MAX are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfer_id);
    EXPECT_EQ(send(chunk(c.transfer_id, c.index, c.total, part("x"))), c.reply);
  }
  // Once the chunk fields are valid, the conversation is checked: a local source, a source id in
  // the wrong case and a blank external id each get their own error and stage nothing.
  EXPECT_EQ(send(chunk("cursor", 0, 2, web_capture("cursor", "conv"))),
            R"({"error":"non_cloud_source_rejected","ok":false})");
  EXPECT_EQ(send(chunk("unknown", 0, 2, web_capture("Claude", "conv"))),
            R"({"error":"unknown_source","ok":false})");
  EXPECT_EQ(send(chunk("blank", 0, 2, web_capture("chatgpt", " "))),
            R"({"error":"invalid_external_id","ok":false})");
  // Three rows, one for each kBuffered case above; every refusal left the table as it was.
  EXPECT_EQ(count("pending_cloud_chunks"), "3\n");
}

TEST_F(NmhChunksTest, OrderAndIdentityMustHold) {
  // The transfer id keeps its spaces, so the later chunk sent as plain t is a different, unstarted
  // transfer, and its index 1 is refused.
  ASSERT_EQ(send(chunk(" t ", 0, 4, part("a"))), kBuffered);
  ASSERT_EQ(send(chunk(" t ", 1, 4, part("b"))), kBuffered);
  // Each refused case below is compared with this snapshot: a sequence refusal neither adds nor
  // removes staged rows.
  const std::string before = staged();

  auto differing = [](const std::string& key, Json value) {
    Json c = part("c");
    c[key] = std::move(value);
    return c;
  };
  struct Case {
    std::string name;
    std::string body;
  } cases[] = {
      {"repeat", chunk(" t ", 1, 4, part("c"))},
      {"skip", chunk(" t ", 3, 4, part("c"))},
      {"total", chunk(" t ", 2, 5, part("c"))},
      {"title", chunk(" t ", 2, 4, differing("title", "Other"))},
      {"external id", chunk(" t ", 2, 4, differing("externalId", "other"))},
      {"updated at", chunk(" t ", 2, 4, differing("updatedAt", 5))},
      {"handoff id", chunk(" t ", 2, 4, differing("handoffId", "hf_0123456789"))},
      {"metadata flag", chunk(" t ", 2, 4, differing("metadataOnly", true))},
      {"other service", chunk(" t ", 2, 4, differing("sourceId", "claude"))},
      {"other service first", chunk(" t ", 0, 4, differing("sourceId", "claude"))},
      {"trimmed id", chunk("t", 1, 4, part("c"))},
  };
  // claude is enabled so the other-service cases reach the identity check instead of being
  // answered source_disabled.
  enable(store::SourceId::kClaude);
  // The cases break index order with a repeat or a skip, change totalChunks, or change one
  // conversation member against the staged chunks. Even index 0 from another service does not
  // restart the transfer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.body), kSequence);
    EXPECT_EQ(staged(), before);
  }
  // The external id is compared trimmed; absent values match.
  Json padded = part("c");
  padded["externalId"] = "  conv ";
  EXPECT_EQ(send(chunk(" t ", 2, 4, padded)), kBuffered);
  // Index 3 of 4 completes the transfer, so all four chunks are stored as conversation conv.
  EXPECT_EQ(send(chunk(" t ", 3, 4, part("d"))), stored("conv"));
}

// send's second argument replaces the frame length, so two 8388608-byte frames total exactly
// 16777216 bytes. The third chunk, counting 1 byte, goes over and is refused without removing the
// staged rows, as the sum shows.
TEST_F(NmhChunksTest, TransferSizeCountsTheLargerOfFrameAndMessages) {
  // Frame lengths stand in for big bodies: 16 MiB exactly is staged.
  ASSERT_EQ(send(chunk("big", 0, 3, part("a")), 8388608), kBuffered);
  ASSERT_EQ(send(chunk("big", 1, 3, part("b")), 8388608), kBuffered);
  EXPECT_EQ(send(chunk("big", 2, 3, part("c")), 1), R"({"error":"transfer_too_large","ok":false})");
  EXPECT_EQ(dump("SELECT sum(payload_bytes) FROM pending_cloud_chunks"), "16777216\n");

  // A chunk whose messages text is longer than its frame counts the text.
  const std::string text(1000, 'm');
  // The frame length is 1 but the text is 1000 bytes. payload_bytes counts the encoded messages:
  // 44 bytes of JSON around the empty text plus the 1000 characters, 1044 in all.
  ASSERT_EQ(send(chunk("text", 0, 2, part(text)), 1), kBuffered);
  EXPECT_EQ(dump("SELECT payload_bytes FROM pending_cloud_chunks WHERE transfer_id='text'"),
            std::to_string(std::string(R"([{"role":"user","text":"","createdAt":null}])").size() +
                           1000) +
                "\n");

  // The last chunk counts its messages text (frame length 1): exactly
  // 16 MiB in all is stored, one byte more is refused.
  const uint64_t last = encode_chunk_messages({{"user", "b", std::nullopt}}).size();
  ASSERT_EQ(send(chunk("over", 0, 2, part("a")), 16777216 - last + 1), kBuffered);
  EXPECT_EQ(send(chunk("over", 1, 2, part("b")), 1), R"({"error":"transfer_too_large","ok":false})");
  ASSERT_EQ(send(chunk("edge", 0, 2, part("a")), 16777216 - last), kBuffered);
  EXPECT_EQ(send(chunk("edge", 1, 2, part("b")), 1), stored("conv"));
}

// Eight transfers take every slot, so a ninth id is refused while chunks of a staged transfer
// still pass. Completing t3 frees its slot for t8.
TEST_F(NmhChunksTest, AtMostEightTransfersInFlight) {
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(send(chunk("t" + std::to_string(i), 0, 3, part("a"))), kBuffered);
  }
  EXPECT_EQ(send(chunk("t8", 0, 3, part("a"))), R"({"error":"too_many_transfers","ok":false})");
  EXPECT_EQ(send(chunk("t3", 1, 3, part("b"))), kBuffered);
  EXPECT_EQ(send(chunk("t3", 2, 3, part("c"))), stored("conv"));
  EXPECT_EQ(send(chunk("t8", 0, 3, part("a"))), kBuffered);
}

// Expiry counts from the first chunk. At exactly 300000 ms the next chunk is still accepted; one
// millisecond later the transfer is gone, so index 2 finds no transfer and the staged rows are
// purged. The same id can then start afresh.
TEST_F(NmhChunksTest, TransfersExpireFiveMinutesAfterTheirFirstChunk) {
  ASSERT_EQ(send(chunk("slow", 0, 3, part("a"))), kBuffered);
  clock_.advance_ms(300000);
  EXPECT_EQ(send(chunk("slow", 1, 3, part("b"))), kBuffered);
  clock_.advance_ms(1);
  EXPECT_EQ(send(chunk("slow", 2, 3, part("c"))), kSequence);
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(send(chunk("slow", 0, 2, part("a"))), kBuffered);
  EXPECT_EQ(send(chunk("slow", 1, 2, part("b"))), stored("conv"));
}

TEST_F(NmhChunksTest, ExpiredRowsGoWithAnyTransfersCallAndAtStart) {
  ASSERT_EQ(send(chunk("old", 0, 2, part("a"))), kBuffered);
  clock_.advance_ms(300001);
  // A call refused before the store purges nothing.
  EXPECT_EQ(send(chunk("", 0, 2, part("a"))), kInvalidChunk);
  EXPECT_EQ(count("pending_cloud_chunks"), "1\n");
  // The store's purge_expired_cloud_chunks, called directly, removes the row that lies 300001 ms
  // past its first chunk.
  ASSERT_TRUE(db().purge_expired_cloud_chunks().has_value());
  EXPECT_EQ(count("pending_cloud_chunks"), "0\n");

  ASSERT_EQ(send(chunk("old", 0, 2, part("a"))), kBuffered);
  clock_.advance_ms(300001);
  // A call for an unrelated transfer that reaches the store also purges old, which is past its
  // expiry.
  EXPECT_EQ(send(chunk("new", 0, 2, part("a"))), kBuffered);
  EXPECT_EQ(dump("SELECT transfer_id FROM pending_cloud_chunks"), "new\n");
}

// Once chatgpt is disabled, any chunk for it, even an index no transfer has, answers
// source_disabled, and its staged rows are dropped. After re-enabling, index 2 has no transfer to
// continue, while a one-chunk transfer is stored at once.
TEST_F(NmhChunksTest, DisabledServiceDropsItsTransfer) {
  ASSERT_EQ(send(chunk("t", 0, 3, part("a"))), kBuffered);
  ASSERT_EQ(send(chunk("t", 1, 3, part("b"))), kBuffered);
  enable(store::SourceId::kChatgpt, false);
  EXPECT_EQ(send(chunk("t", 2, 3, part("c"))), kDisabled);
  EXPECT_EQ(send(chunk("t", 7, 9, part("c"))), kDisabled);
  EXPECT_EQ(staged(), "");
  enable(store::SourceId::kChatgpt);
  EXPECT_EQ(send(chunk("t", 2, 3, part("c"))), kSequence);
  EXPECT_EQ(send(chunk("t", 0, 1, part("c"))), stored("conv"));
}

// The last chunk triggers assembly. When the combined messages hold nothing to keep, here only
// system roles, the reply is empty_messages and the whole transfer is removed.
TEST_F(NmhChunksTest, AssemblyRefusalsRemoveTheTransfer) {
  ASSERT_EQ(send(chunk("sys", 0, 2, web_capture("chatgpt", "conv", Json::array({message("system", "s")})))),
            kBuffered);
  EXPECT_EQ(send(chunk("sys", 1, 2, web_capture("chatgpt", "conv", Json::array({message("system", "t")})))),
            R"({"error":"empty_messages","ok":false})");
  EXPECT_EQ(staged(), "");

  // A staged text that is no message array.
  ASSERT_EQ(send(chunk("bad", 0, 2, part("a"))), kBuffered);
  // Overwrites the staged messages_json, so assembly at the next chunk cannot read it.
  exec("UPDATE pending_cloud_chunks SET messages_json = '{}' WHERE transfer_id = 'bad'");
  EXPECT_EQ(send(chunk("bad", 1, 2, part("b"))), R"({"error":"invalid_messages","ok":false})");
  EXPECT_EQ(staged(), "");
  EXPECT_EQ(count("conversations"), "0\n");

  IncomingConversationPayload p{"chatgpt", "conv", "t", {}, std::nullopt, std::nullopt, false};
  // assemble_chunks takes the staged message texts in order. A list holding a bare-number array
  // and a non-JSON text is refused as invalid_messages.
  EXPECT_EQ(assemble_chunks(p, {R"([["user","a",1]])", "[1]", "not json"}, clock_).error(),
            "invalid_messages");
  // Both the array form and the object form are read, and an empty array adds nothing, giving two
  // messages.
  auto assembled = assemble_chunks(p, {R"([["user","a",1]])", "[]", R"([{"role":"assistant","text":"b"}])"}, clock_);
  ASSERT_TRUE(assembled.has_value());
  EXPECT_EQ(assembled->messages.size(), 2u);
}

// The metadata flag overrides the chunks' messages: the stored conversation has zero messages
// although each chunk carries one.
TEST_F(NmhChunksTest, MetadataOnlyTransferIsSeededWithoutMessages) {
  Json meta = part("a");
  meta["metadataOnly"] = true;
  meta["handoffId"] = "hf_0123456789";
  ASSERT_EQ(send(chunk("m", 0, 2, meta)), kBuffered);
  EXPECT_EQ(send(chunk("m", 1, 2, meta)), stored("conv"));
  EXPECT_EQ(dump("SELECT message_count FROM conversations"), "0\n");
  EXPECT_EQ(count("messages"), "0\n");
}

// The trigger makes the conversation insert fail at assembly, and its message passes through in
// the reply. Chunk 0 stays staged with its original time, while the failed last chunk adds no row.
TEST_F(NmhChunksTest, StoreFailureRollsTheChunkBack) {
  ASSERT_EQ(send(chunk("f", 0, 2, part("a"))), kBuffered);
  exec("CREATE TRIGGER no_conv BEFORE INSERT ON conversations "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_EQ(send(chunk("f", 1, 2, part("b"))),
            R"({"error":"storage_error","message":"disk says no","ok":false})");
  EXPECT_EQ(staged(), "f|0|1700000000000\n");
}

}  // namespace
}  // namespace quorvel::nmh
