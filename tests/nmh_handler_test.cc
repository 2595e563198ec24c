/*
 * Tests the host's request handling through HostTest::send: ping and the list of enabled web
 * services, the heartbeat written before each action, single and batch upserts, converting a
 * capture into a stored conversation, linking captures to handoffs, and claiming queued
 * injections. NmhLinkTest adds a Codex origin conversation with two handoffs to ChatGPT and moves
 * the clock an hour on, so only handoff ids can link a capture. NmhClaimTest queues injections
 * either through the store's enqueue_in inside a transaction or as raw rows, and builds expected
 * replies with encode_found.
 */
#include <gtest/gtest.h>

#include <string>

#include "frames.h"
#include "nmh/host_fixture.h"
#include "store/ids.h"
#include "store/injection_reply.h"

namespace quorvel::nmh {
namespace {

using testing::web_capture;
using testing::claim;
using testing::Json;
using testing::message;
using testing::upsert;

std::string conv_id(store::SourceId source, const std::string& external_id) {
  return store::stable_conversation_id(source, external_id);
}

using testing::stored;

class NmhHandlerTest : public testing::HostTest {};

// With no saved settings the locale is zh-CN and no services are listed. Afterwards the list comes
// in source order, chatgpt before deepseek although deepseek was enabled first, and the array body
// ["ping"] is also answered as a ping.
TEST_F(NmhHandlerTest, PingReportsVersionLocaleAndEnabledServices) {
  EXPECT_EQ(send(R"({"action":"ping"})"),
            R"({"appVersion":"0.2.0","enabledCloudSources":[],"locale":"zh-CN","ok":true})");
  enable(store::SourceId::kDeepseek);
  enable(store::SourceId::kChatgpt);
  enable(store::SourceId::kCodex);  // local sources are never listed
  store::DesktopSettings settings;
  settings.locale = store::ReleaseLocale::kJa;
  ASSERT_TRUE(db().save_settings(settings));
  EXPECT_EQ(send(R"(["ping"])"),
            R"({"appVersion":"0.2.0","enabledCloudSources":["chatgpt","deepseek"],"locale":"ja","ok":true})");
}

// The order comes from the source enumeration, not from the rows. The rows are rewritten in
// reverse id order and an unknown id, bard, is added, yet the result is still the four known
// services in fixed order.
TEST_F(NmhHandlerTest, EnabledServicesComeInSourceOrderWhateverTheRows) {
  for (store::SourceId s : {store::SourceId::kDeepseek, store::SourceId::kGemini, store::SourceId::kClaude, store::SourceId::kChatgpt}) {
    enable(s);
  }
  // Rows written back in reverse order, plus rows that are no web service.
  exec("CREATE TABLE t AS SELECT * FROM app_sources; DELETE FROM app_sources;"
       "INSERT INTO app_sources SELECT * FROM t ORDER BY id DESC; DROP TABLE t;"
       "INSERT INTO app_sources (id, kind, capability, enabled, updated_at) "
       "VALUES ('bard', 'cloud', 'read_write', 1, 0)");
  auto enabled = db().enabled_cloud_source_ids();
  ASSERT_TRUE(enabled.has_value());
  EXPECT_EQ(*enabled,
            (std::vector<store::SourceId>{store::SourceId::kChatgpt, store::SourceId::kClaude,
                                          store::SourceId::kGemini, store::SourceId::kDeepseek}));
}

TEST_F(NmhHandlerTest, HeartbeatIsWrittenFirstForEveryRequest) {
  // The first request writes the heartbeat with value and updated_at both at the clock's
  // 1700000000000.
  send(R"({"action":"ping"})");
  EXPECT_EQ(dump("SELECT value_json, updated_at FROM settings WHERE key='extension_last_heartbeat_at'"),
            "1700000000000|1700000000000\n");
  clock_.advance_ms(5);
  send(claim("", "codex"));  // refused, but the heartbeat still counts
  // 5 ms later, the refused claim has still moved the heartbeat to kStart + 5.
  EXPECT_EQ(db().get_extension_heartbeat().value(), kStart + 5);
  EXPECT_EQ(dump("SELECT updated_at FROM settings WHERE key='extension_last_heartbeat_at'"),
            "1700000000005\n");
}

// When the heartbeat insert fails, no action runs: each reply is storage_error carrying the
// trigger's message, and nothing is stored. Batches still count every element: 3 of 3 fail, and of
// 30 the first 20 fail and the 10 beyond the batch cap are skipped.
TEST_F(NmhHandlerTest, FailedHeartbeatStopsTheAction) {
  enable(store::SourceId::kChatgpt);
  exec("CREATE TRIGGER no_beat BEFORE INSERT ON settings "
       "WHEN NEW.key = 'extension_last_heartbeat_at' BEGIN SELECT RAISE(ABORT, 'heartbeat refused'); END");
  const std::string refused = R"({"error":"storage_error","message":"heartbeat refused","ok":false})";
  EXPECT_EQ(send(R"({"action":"ping"})"), refused);
  EXPECT_EQ(send(upsert(web_capture("chatgpt", "e1"))), refused);
  EXPECT_EQ(count("conversations"), "0\n");

  Json three = Json::array({web_capture("chatgpt", "a"), web_capture("chatgpt", "b"), web_capture("chatgpt", "c")});
  EXPECT_EQ(send(testing::batch(three)),
            R"({"error":"storage_error","failedCount":3,"message":"heartbeat refused","ok":false,"skippedCount":0,"storedCount":0})");
  Json thirty = Json::array();
  for (int i = 0; i < 30; ++i) thirty.push_back(web_capture("chatgpt", "x" + std::to_string(i)));
  EXPECT_EQ(send(testing::batch(thirty)),
            R"({"error":"storage_error","failedCount":20,"message":"heartbeat refused","ok":false,"skippedCount":10,"storedCount":0})");
  EXPECT_EQ(count("conversations"), "0\n");
}

// Checks run in this order: source name, then cloud kind, then external id, then enabled. A
// wrong-case source is unknown even with a blank id, codex is refused even with an empty id, and
// disabled gemini with a blank id still gets invalid_external_id.
TEST_F(NmhHandlerTest, UpsertReplies) {
  enable(store::SourceId::kChatgpt);
  enable(store::SourceId::kClaude);
  // Ids are trimmed and then limited to 256 bytes: 256 'x' pass and 257 fail. wide_id fails at 300
  // bytes although it holds only 100 characters.
  const std::string long_id(256, 'x');
  std::string wide_id;
  for (int i = 0; i < 100; ++i) wide_id += "\xE4\xB8\x80";  // 300 bytes
  struct Case {
    Json conversation;
    std::string reply;
  } cases[] = {
      {web_capture("chatgpt", "e1"), stored(store::SourceId::kChatgpt, "e1")},
      {web_capture("ChatGPT", "e1"), R"({"error":"unknown_source","ok":false})"},
      {web_capture("ChatGPT", " "), R"({"error":"unknown_source","ok":false})"},
      {web_capture("codex", "e1"), R"({"error":"non_cloud_source_rejected","ok":false})"},
      {web_capture("codex", ""), R"({"error":"non_cloud_source_rejected","ok":false})"},
      {web_capture("claude", " \t\u3000"), R"({"error":"invalid_external_id","ok":false})"},
      {web_capture("claude", "  padded\n"), stored(store::SourceId::kClaude, "padded")},
      {web_capture("claude", long_id), stored(store::SourceId::kClaude, long_id)},
      {web_capture("claude", long_id + "y"), R"({"error":"invalid_external_id","ok":false})"},
      {web_capture("claude", wide_id), R"({"error":"invalid_external_id","ok":false})"},
      {web_capture("gemini", "e1"), R"({"ok":true,"reason":"source_disabled","stored":false})"},
      {web_capture("gemini", " "), R"({"error":"invalid_external_id","ok":false})"},
      {web_capture("claude", "roles", Json::array({message("User", "a"), message(" user", "b"),
                                               message("system", "c"), message("user", "  ")})),
       R"({"error":"empty_messages","ok":false})"},
      {web_capture("claude", "none", Json::array()), R"({"error":"empty_messages","ok":false})"},
  };
  // Roles must be exactly user or assistant, with non-blank text. When none remain, or the array
  // is empty, the reply is empty_messages.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conversation.dump().substr(0, 120));
    EXPECT_EQ(send(upsert(c.conversation)), c.reply);
  }
  // With metadataOnly, an empty message array is accepted and stored with a message count of zero.
  Json metadata = web_capture("claude", "meta", Json::array());
  metadata["metadataOnly"] = true;
  EXPECT_EQ(send(upsert(metadata)), stored(store::SourceId::kClaude, "meta"));
  // Only the successful cases left rows, and padded is stored under its trimmed id.
  EXPECT_EQ(dump("SELECT source_id, external_id, message_count FROM conversations ORDER BY external_id"),
            "chatgpt|e1|1\nclaude|meta|0\nclaude|padded|1\nclaude|" + long_id + "|1\n");
}

TEST_F(NmhHandlerTest, ConversionKeepsUserAndAssistantMessagesAndWorksOutTimes) {
  // The external id is trimmed but the title is kept as sent. Of the six messages, three survive:
  // system, blank text and the capitalised Assistant are dropped, and their times 1000, 10 and 1
  // are ignored.
  IncomingConversationPayload p{"claude", " e ", " Title ", {}, 777, std::nullopt, false};
  p.messages = {{"user", "first", 5000},       {"assistant", "second", std::nullopt},
                {"assistant", "third", 3000},  {"system", "dropped", 1000},
                {"user", "\n\n", 10},          {"Assistant", "dropped", 1}};
  auto c = convert_cloud_payload(p, clock_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->source_id, store::SourceId::kClaude);
  EXPECT_EQ(c->external_id, "e");
  EXPECT_EQ(c->title, " Title ");
  ASSERT_EQ(c->messages.size(), 3u);
  EXPECT_EQ(c->messages[1].role, "assistant");
  EXPECT_EQ(c->messages[1].text, "second");
  // First and last are the smallest and largest kept times, 3000 and 5000, whatever the message
  // order; source_mtime_ms takes the last.
  EXPECT_EQ(c->first_message_at, 3000);
  EXPECT_EQ(c->last_message_at, 5000);
  EXPECT_EQ(c->source_mtime_ms, 5000);
  EXPECT_FALSE(c->project_label || c->source_path || c->source_size_bytes);

  // Without message times: the update time, else now.
  p.messages = {{"user", "hi", std::nullopt}, {"system", "x", 9}};
  // Only hi is kept, and it has no time, so both ends fall back to updated_at 777 and no mtime is
  // set. The dropped system message's time 9 is not used.
  c = convert_cloud_payload(p, clock_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->first_message_at, 777);
  EXPECT_EQ(c->last_message_at, 777);
  EXPECT_FALSE(c->source_mtime_ms.has_value());
  p.updated_at.reset();
  // Without updated_at, both ends take the clock's now, kStart.
  c = convert_cloud_payload(p, clock_);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->first_message_at, kStart);
  EXPECT_EQ(c->last_message_at, kStart);

  // A metadata-only capture passes without messages.
  p.messages.clear();
  // With no messages the capture is refused, unless metadata_only is set.
  EXPECT_EQ(convert_cloud_payload(p, clock_).error(), "empty_messages");
  p.metadata_only = true;
  EXPECT_TRUE(convert_cloud_payload(p, clock_).has_value());
}

TEST_F(NmhHandlerTest, BatchCounts) {
  enable(store::SourceId::kChatgpt);
  // An empty batch is answered ok, with all counts zero.
  EXPECT_EQ(send(testing::batch(Json::array())),
            R"({"failedCount":0,"ok":true,"skippedCount":0,"storedCount":0})");

  // 25 valid elements: the first 20 stored, the rest never looked at.
  Json many = Json::array();
  for (int i = 0; i < 25; ++i) many.push_back(web_capture("chatgpt", "m" + std::to_string(i)));
  EXPECT_EQ(send(testing::batch(many)),
            R"({"failedCount":0,"ok":true,"skippedCount":5,"storedCount":20})");
  // m19 is stored and m20 is not, so the cap keeps the first 20 in array order.
  EXPECT_EQ(dump("SELECT count(*) FROM conversations WHERE external_id IN ('m19','m20')"), "1\n");

  // Elements that do not decode or are refused are skipped.
  Json mixed = Json::array({"text", 5, Json{{"sourceId", "chatgpt"}, {"externalId", "x"}, {"title", "t"}},
                            web_capture("codex", "l"), web_capture("gemini", "off"), web_capture("chatgpt", "ok")});
  // Non-objects, an element without messages, a local source and a disabled one are all counted as
  // skipped, not failed; only the last element is stored.
  EXPECT_EQ(send(testing::batch(mixed)),
            R"({"failedCount":0,"ok":true,"skippedCount":5,"storedCount":1})");
}

// A storage failure on one element does not stop the batch. b2 and b5 fail and the other four are
// stored; ok turns false, and message carries the last failure, cannot store b5.
TEST_F(NmhHandlerTest, BatchGoesOnAfterStorageFailures) {
  enable(store::SourceId::kChatgpt);
  exec("CREATE TRIGGER fail_b2 BEFORE INSERT ON conversations WHEN NEW.external_id = 'b2' "
       "BEGIN SELECT RAISE(ABORT, 'cannot store b2'); END;"
       "CREATE TRIGGER fail_b5 BEFORE INSERT ON conversations WHEN NEW.external_id = 'b5' "
       "BEGIN SELECT RAISE(ABORT, 'cannot store b5'); END;");
  Json elements = Json::array();
  for (int i = 1; i <= 6; ++i) elements.push_back(web_capture("chatgpt", "b" + std::to_string(i)));
  EXPECT_EQ(send(testing::batch(elements)),
            R"({"error":"storage_error","failedCount":2,"message":"cannot store b5","ok":false,"skippedCount":0,"storedCount":4})");
  EXPECT_EQ(dump("SELECT external_id FROM conversations ORDER BY external_id"), "b1\nb3\nb4\nb6\n");
}

// A disabled service's captures are answered without touching the store, and its app_sources row
// stays exactly the same.
TEST_F(NmhHandlerTest, DisabledServiceWritesNothing) {
  const std::string before = dump("SELECT * FROM app_sources WHERE id='gemini'");
  EXPECT_EQ(send(upsert(web_capture("gemini", "g1"))),
            R"({"ok":true,"reason":"source_disabled","stored":false})");
  EXPECT_EQ(send(testing::batch(Json::array({web_capture("gemini", "a"), web_capture("gemini", "b"),
                                             web_capture("gemini", "c")}))),
            R"({"failedCount":0,"ok":true,"skippedCount":3,"storedCount":0})");
  EXPECT_EQ(count("conversations"), "0\n");
  EXPECT_EQ(dump("SELECT * FROM app_sources WHERE id='gemini'"), before);

  enable(store::SourceId::kGemini);
  clock_.advance_ms(7);
  EXPECT_EQ(send(upsert(web_capture("gemini", "g1"))), stored(store::SourceId::kGemini, "g1"));
  // A successful store marks the source: install_detected becomes 1, last_scan_at and updated_at
  // take the clock, and last_error_code is cleared.
  EXPECT_EQ(dump("SELECT install_detected, last_scan_at, last_error_code, updated_at FROM app_sources "
                 "WHERE id='gemini'"),
            "1|1700000000007|NULL|1700000000007\n");
}

// A metadata-only capture of an existing conversation changes neither its title nor its messages.
// It is still answered stored and still clears the source's last_error_code.
TEST_F(NmhHandlerTest, MetadataOnlyCaptureKeepsTheStoredConversation) {
  enable(store::SourceId::kClaude);
  ASSERT_EQ(send(upsert(web_capture("claude", "c1"))), stored(store::SourceId::kClaude, "c1"));
  exec("UPDATE app_sources SET last_error_code='x' WHERE id='claude'");
  Json meta = web_capture("claude", "c1", Json::array({message("user", "other words")}));
  meta["title"] = "New title";
  meta["metadataOnly"] = true;
  meta["handoffId"] = "hf_0123456789";
  EXPECT_EQ(send(upsert(meta)), stored(store::SourceId::kClaude, "c1"));
  EXPECT_EQ(dump("SELECT title, message_count FROM conversations"), "A title|1\n");
  EXPECT_EQ(dump("SELECT content_raw FROM messages"), "hello\n");
  EXPECT_EQ(dump("SELECT last_error_code FROM app_sources WHERE id='claude'"), "NULL\n");
}

// Captures of a web service answering a handoff from a local conversation.
class NmhLinkTest : public NmhHandlerTest {
 protected:
  void SetUp() override {
    NmhHandlerTest::SetUp();
    enable(store::SourceId::kChatgpt);
    origin_ = import(quorvel::testing::conversation(store::SourceId::kCodex, "origin", "Origin",
                                                    {quorvel::testing::msg("user", "start")}));
    // Both handoffs target chatgpt from the same origin, so each capture case can choose between
    // two event ids.
    for (const char* id : {"hf_aaaaaaaaaa", "hf_bbbbbbbbbb"}) {
      store::HandoffDelivery d;
      d.handoff_id = id;
      d.from_conversation_id = origin_;
      d.target = store::SourceId::kChatgpt;
      d.payload_text = "context";
      ASSERT_TRUE(db().deliver_handoff(d).has_value());
    }
    clock_.advance_ms(3600000);  // too late for linking by time
  }

  // The handoff event the stored capture was matched with, or NULL.
  std::string matched_event(const std::string& external_id) {
    // COALESCE turns the absence of a matching event into the text NULL.
    return dump("SELECT COALESCE((SELECT id FROM handoff_events WHERE matched_target_conversation_id='" +
                conv_id(store::SourceId::kChatgpt, external_id) + "'), 'NULL')");
  }

  std::string origin_;
};

// A handoff id in the text links only within the first four messages, only in the lower case it
// was delivered in, and only when not glued to a preceding character. An id sent in handoffId wins
// over one found in the text, and threadId in the reply is non-null exactly when a link was made.
TEST_F(NmhLinkTest, LinksByTheHandoffIdSentOrFoundInTheFirstFourMessages) {
  auto texts = [](std::vector<std::string> t) {
    Json messages = Json::array();
    for (auto& s : t) messages.push_back(message("user", s));
    return messages;
  };
  struct Case {
    std::string external_id;
    Json messages;
    std::optional<std::string> handoff_id;
    std::string event;
  } cases[] = {
      {"third", texts({"a", "b", "see hf_aaaaaaaaaa here"}), {}, "hf_aaaaaaaaaa\n"},
      {"fifth", texts({"a", "b", "c", "d", "hf_aaaaaaaaaa"}), {}, "NULL\n"},
      {"upper", texts({"hf_AAAAAAAAAA"}), {}, "NULL\n"},
      {"glued", texts({"xhf_aaaaaaaaaa"}), {}, "NULL\n"},
      {"sent", texts({"hf_aaaaaaaaaa"}), "hf_bbbbbbbbbb", "hf_bbbbbbbbbb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.external_id);
    Json conversation = web_capture("chatgpt", c.external_id, c.messages);
    if (c.handoff_id) conversation["handoffId"] = *c.handoff_id;
    std::string reply = send(upsert(conversation));
    EXPECT_EQ(matched_event(c.external_id), c.event);
    EXPECT_EQ(reply.find("\"threadId\":null") == std::string::npos, c.event != "NULL\n") << reply;
    // Free the events again for the next case.
    exec("UPDATE handoff_events SET matched_target_conversation_id=NULL");
    // Thread items other than the origin's are removed too, so each case starts from the same
    // thread state.
    exec("DELETE FROM task_thread_items WHERE conversation_id <> '" + origin_ + "'");
  }
}

// Even with a handoffId naming a delivered handoff, a metadata-only capture is stored but linked
// to no event.
TEST_F(NmhLinkTest, MetadataOnlyCaptureIsNeverLinked) {
  Json meta = web_capture("chatgpt", "meta", Json::array());
  meta["metadataOnly"] = true;
  meta["handoffId"] = "hf_aaaaaaaaaa";
  EXPECT_EQ(send(upsert(meta)), stored(store::SourceId::kChatgpt, "meta"));
  EXPECT_EQ(matched_event("meta"), "NULL\n");
}

// Claims --------------------------------------------------------------------

class NmhClaimTest : public NmhHandlerTest {
 protected:
  // Queues an injection the way the desktop application does.
  std::string enqueue(store::SourceId target, const std::string& payload,
                      int64_t lifetime_ms = 120000) {
    // enqueue_in writes through the given connection, so the call is wrapped in an immediate
    // transaction and committed here. The default lifetime is 120000 ms.
    auto tx = base::sql::Transaction::begin(conn(), base::sql::TxMode::kImmediate);
    EXPECT_TRUE(tx.has_value());
    auto token = db().enqueue_in(conn(), "hf_0123456789", target, payload, lifetime_ms);
    EXPECT_TRUE(token.has_value()) << token.error().full();
    EXPECT_TRUE(tx->commit().has_value());
    return token.value_or("");
  }

  // Queues a row directly, past the desktop's own size check.
  void insert_row(const std::string& token, const std::string& payload, int64_t expires_at) {
    // A raw row with created_at 0, consumed_at NULL, target chatgpt and a chosen expiry, so sizes
    // and times the desktop would not produce can be tested.
    auto stmt = conn().prepare(
        "INSERT INTO pending_injections VALUES (?1, 'hf_0123456789', 'chatgpt', ?2, 0, ?3, NULL)");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, token).bind(2, payload).bind(3, expires_at);
    ASSERT_TRUE(stmt->run().has_value());
  }

  static std::string found(const std::string& payload, const std::string& target = "chatgpt") {
    // The expected found reply, built by encode_found for handoff id hf_0123456789 and the given
    // target.
    return store::injection_reply::encode_found("hf_0123456789", payload, target);
  }
};

// The target is checked first, so an empty token with codex and a valid token with cursor both get
// invalid_target_source. A blank token is invalid, as is one longer than 96 characters; 96 passes
// and simply finds nothing. None of these touches the queued row.
TEST_F(NmhClaimTest, RefusalsBeforeTheStore) {
  const std::string token = enqueue(store::SourceId::kChatgpt, "text");
  EXPECT_EQ(send(claim("", "codex")), R"({"error":"invalid_target_source","ok":false})");
  EXPECT_EQ(send(claim(token, "cursor")), R"({"error":"invalid_target_source","ok":false})");
  EXPECT_EQ(send(claim(" \t ", "chatgpt")), R"({"error":"invalid_token","ok":false})");
  EXPECT_EQ(send(claim(std::string(97, 't'), "chatgpt")), R"({"error":"invalid_token","ok":false})");
  EXPECT_EQ(send(claim(std::string(96, 't'), "chatgpt")), R"({"found":false,"ok":true})");
  EXPECT_EQ(count("pending_injections"), "1\n");
}

// A claim for the wrong target finds nothing and leaves the row in place. The right target, with
// the token padded by spaces and a newline, claims it, and a repeat finds nothing because the row
// is gone.
TEST_F(NmhClaimTest, ClaimedOnceWithTheTrimmedToken) {
  const std::string token = enqueue(store::SourceId::kClaude, "the \"handoff\" text\n");
  EXPECT_EQ(send(claim(token, "chatgpt")), R"({"found":false,"ok":true})");
  EXPECT_EQ(count("pending_injections"), "1\n");
  EXPECT_EQ(send(claim("  " + token + "\n", "claude")), found("the \"handoff\" text\n", "claude"));
  EXPECT_EQ(send(claim(token, "claude")), R"({"found":false,"ok":true})");
  EXPECT_EQ(count("pending_injections"), "0\n");
}

// A second connection to the same file, on the same clock, claims first. This connection's claim
// then finds nothing, so a token is handed out only once across connections.
TEST_F(NmhClaimTest, OnceOnlyBetweenTwoConnections) {
  const std::string token = enqueue(store::SourceId::kGemini, "shared");
  auto other = store::QuorvelDb::open_read_write(db().path());
  ASSERT_TRUE(other.has_value());
  other->set_clock(clock_);
  auto first = other->claim_pending_injection(token, store::SourceId::kGemini, kMaxFrameBytes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, store::InjectionClaim::Kind::kClaimed);
  EXPECT_EQ(first->injection.token, token);
  EXPECT_EQ(first->injection.payload_text, "shared");
  EXPECT_EQ(first->injection.target_source_id, store::SourceId::kGemini);
  EXPECT_EQ(send(claim(token, "gemini")), R"({"found":false,"ok":true})");
}

// Both rows expire 1000 ms after enqueueing. A claim at exactly that millisecond still succeeds,
// one millisecond later a claim finds nothing, and the late row has been purged.
TEST_F(NmhClaimTest, LiveThroughTheMillisecondOfItsExpiry) {
  const std::string on_time = enqueue(store::SourceId::kChatgpt, "a", 1000);
  const std::string late = enqueue(store::SourceId::kChatgpt, "b", 1000);
  clock_.advance_ms(1000);
  EXPECT_EQ(send(claim(on_time, "chatgpt")), found("a"));
  clock_.advance_ms(1);
  EXPECT_EQ(send(claim(late, "chatgpt")), R"({"found":false,"ok":true})");
  EXPECT_EQ(count("pending_injections"), "0\n");
}

// A claim for an unknown token still clears the row that expired one millisecond before now and
// the consumed row, leaving only the live token.
TEST_F(NmhClaimTest, EveryClaimPurgesExpiredAndConsumedRows) {
  const std::string keep = enqueue(store::SourceId::kClaude, "live");
  insert_row("inj_expired", "x", kStart - 1);
  insert_row("inj_consumed", "y", kStart + 100000);
  exec("UPDATE pending_injections SET consumed_at = 1 WHERE token = 'inj_consumed'");
  EXPECT_EQ(send(claim("inj_unknown", "deepseek")), R"({"found":false,"ok":true})");
  EXPECT_EQ(dump("SELECT token FROM pending_injections"), keep + "\n");
}

// overhead is the reply size for an empty payload, so fits yields a reply of exactly
// kMaxFrameBytes bytes and inj_huge one byte more. The too-large claim is refused without
// consuming its row; the exact one is delivered and removed.
TEST_F(NmhClaimTest, ReplyOverOneMebibyteLeavesTheInjectionInPlace) {
  const size_t overhead = found("").size();
  const std::string fits(kMaxFrameBytes - overhead, 'p');
  insert_row("inj_fits", fits, kStart + 1000);
  insert_row("inj_huge", fits + "p", kStart + 1000);

  const std::string too_large = send(claim("inj_huge", "chatgpt"));
  EXPECT_EQ(too_large, R"({"error":"response_too_large","ok":false})");
  EXPECT_EQ(count("pending_injections"), "2\n");

  const std::string reply = send(claim("inj_fits", "chatgpt"));
  EXPECT_EQ(reply.size(), kMaxFrameBytes);
  EXPECT_EQ(reply, found(fits));
  EXPECT_EQ(dump("SELECT token FROM pending_injections"), "inj_huge\n");
}

}  // namespace
}  // namespace quorvel::nmh
