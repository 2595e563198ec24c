/*
 * Exercises the store's handoff bookkeeping: linking an imported target conversation to a recorded
 * handoff event, building the task thread that link creates, delivering a handoff, and queueing
 * web-chat injections. A target links either by time, when its first message falls in a window
 * around a recent unmatched event for its source, or by the handoff id written in its text.
 * Delivery records the event, may write preview settings and, for web chats, queues a
 * token-addressed injection, all or nothing. The fixture injects a manual clock and a scripted
 * random source into each fresh store. That makes timestamps, expiry times and tokens exact.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cerrno>
#include <limits>
#include <map>
#include <vector>

#include "base/hash.h"
#include "store/db.h"
#include "store/ids.h"
#include "store/injection_reply.h"
#include "test_util.h"

namespace quorvel::store {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Base wall-clock time in milliseconds; the clock starts here and most message times are set
// relative to it.
constexpr int64_t kT = 1'700'000'000'000;
// A well-formed handoff id that tests also place inside message text to link by id.
constexpr const char* kHandoff = "hf_0123456789";

// The n-th draw fills with n, n+1, n+2, ...; a broken source fails like an
// unreadable device.
class ScriptedRandom final : public base::Random {
 public:
  // When set, fill fails with EIO, so a delivery that needs random bytes fails.
  bool broken = false;
  Status fill(void* buf, size_t len) override {
    if (broken) return fail(Error::from_errno(EIO));
    auto* p = static_cast<unsigned char*>(buf);
    // Byte i of the n-th draw is (n + i) truncated to a byte, so the first 24-byte draw is 0
    // through 23.
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(draws_ + i);
    ++draws_;
    return {};
  }

 private:
  size_t draws_ = 0;
};

class HandoffsTest : public ::testing::Test {
 protected:
  // Each test starts on its own empty database.
  void SetUp() override { reopen(); }

  // A fresh, empty store.
  void reopen() {
    // The database is closed before its temporary directory is dropped.
    db_.reset();
    dir_.reset();
    dir_.emplace(testing::make_temp_dir());
    auto opened = QuorvelDb::open_read_write(dir_->path() / "quorvel.db");
    ASSERT_TRUE(opened) << opened.error().full();
    db_.emplace(std::move(*opened));
    // Every store timestamp and token then comes from these test-controlled sources.
    db_->set_clock(clock_);
    db_->set_random(random_);
  }

  // Imports a conversation as a scan of its file would; returns its id.
  std::string import(SourceId source, const std::string& external_id, int64_t first_message_at,
                     std::vector<std::string> texts = {"hello"}) {
    IngestConversation c;
    c.source_id = source;
    c.external_id = external_id;
    c.title = "about " + external_id;
    // First and last message share one time, which is what the time-window linking compares
    // against.
    c.first_message_at = c.last_message_at = first_message_at;
    for (auto& t : texts) c.messages.push_back({"user", std::move(t), std::nullopt});
    // A distinct file path per external id makes each import its own source file.
    SourceFileStamp stamp{source, "/sessions/" + external_id, 1, 1, "c", "m"};
    auto s = db_->import_file(stamp, {c}, {});
    EXPECT_TRUE(s) << s.error().full();
    // The id is recomputed from source and external id rather than read back, which relies on
    // conversation ids being stable.
    return stable_conversation_id(source, external_id);
  }

  void record(std::string_view id, std::string_view from, SourceId target,
              std::string_view direction = "push") {
    // Writes a handoff event at the clock's current time.
    auto s = db_->record_handoff_event(id, from, target, direction, ReleaseLocale::kEn, true, false);
    ASSERT_TRUE(s) << s.error().full();
  }

  std::optional<std::string> link(std::string_view conversation_id,
                                  std::optional<std::string_view> handoff_id = std::nullopt) {
    auto tx = base::sql::Transaction::begin(db_->conn(), base::sql::TxMode::kImmediate);
    EXPECT_TRUE(tx);
    // Runs linking directly inside an immediate transaction, the way the store does after an
    // import. The result is the thread id, or nothing when no link was made.
    auto linked = link_in(db_->conn(), clock_, conversation_id, std::nullopt, handoff_id);
    EXPECT_TRUE(linked) << linked.error().full();
    EXPECT_TRUE(tx->commit());
    // A failed link is reported by the expectations above and then reads as no link.
    return linked.value_or(std::nullopt);
  }

  std::optional<std::string> matched(std::string_view event_id) {
    auto stmt = db_->conn().prepare(
        "SELECT matched_target_conversation_id FROM handoff_events WHERE id=?1");
    stmt->bind(1, event_id);
    // The event row must exist; only its matched target may be null.
    EXPECT_TRUE(stmt->step().value()) << event_id;
    return *stmt->column_opt_text(0);
  }

  std::optional<std::string> thread_of(std::string_view conversation_id) {
    return thread_of_in(db_->conn(), conversation_id).value();
  }

  int64_t count(const char* table) {
    return *db_->conn().query_i64(std::string("SELECT COUNT(*) FROM ") + table);
  }

  std::map<std::string, std::string> settings() {
    auto stmt = db_->conn().prepare("SELECT key, value_json FROM settings");
    std::map<std::string, std::string> out;
    while (stmt->step().value()) out[*stmt->column_text(0)] = *stmt->column_text(1);
    return out;
  }

  // A delivery in Japanese with a fixed payload; tests change target, flags or payload as needed.
  HandoffDelivery delivery(std::string handoff_id, std::string from, SourceId target) {
    HandoffDelivery d;
    d.handoff_id = std::move(handoff_id);
    d.from_conversation_id = std::move(from);
    d.target = target;
    d.locale = ReleaseLocale::kJa;
    d.payload_text = "context for you";
    return d;
  }

  std::optional<base::TempDir> dir_;
  base::ManualClock clock_{kT};
  ScriptedRandom random_;
  // Declared after dir_, so the database is destroyed before its directory.
  std::optional<QuorvelDb> db_;
};

// --- Linking -------------------------------------------------------------

TEST_F(HandoffsTest, TimeWindowAroundTheEventIncludesBothEnds) {
  // The window runs from 5000 ms before the event to 60000 ms after it, inclusive at both ends.
  // The target's first message at kT-5001 or kT+60001 stays unlinked. The origin's own message,
  // 100 s earlier, is outside it.
  const std::vector<std::pair<int64_t, bool>> cases = {
      {-5000, true}, {-5001, false}, {60000, true}, {60001, false}, {0, true}};
  for (auto [offset, linked] : cases) {
    // A fresh store per case keeps an earlier case's matched event from changing the next.
    reopen();
    clock_.set_ms(kT);
    const std::string a = import(SourceId::kCodex, "origin", kT - 100000);
    record(kHandoff, a, SourceId::kClaudeCode);
    const std::string b = import(SourceId::kClaudeCode, "target", kT + offset);
    EXPECT_EQ(thread_of(b).has_value(), linked) << offset;
    EXPECT_EQ(matched(kHandoff).has_value(), linked) << offset;
  }
}

TEST_F(HandoffsTest, AnEventOlderThanAMinuteLinksOnlyByItsId) {
  const std::string a = import(SourceId::kCodex, "origin", kT - 100000);
  record(kHandoff, a, SourceId::kCursor);
  // The event is now 61 s old. So the late target stays unlinked, even though its message time
  // equals the event time. Time linking only considers events from the last minute.
  clock_.advance_ms(61000);
  const std::string late = import(SourceId::kCursor, "late", kT);
  EXPECT_FALSE(thread_of(late));

  clock_.advance_ms(3 * 3600 * 1000);
  // Only the fourth message carries the id, and it still links three hours later, so id linking
  // ignores age and looks past the first message.
  const std::string b =
      import(SourceId::kCursor, "by-id", kT, {"first", "second", "third", "go on from hf_0123456789"});
  EXPECT_TRUE(thread_of(b));
  EXPECT_EQ(matched(kHandoff), b);
}

// Both events are unmatched and in the window for a Gemini target. The one recorded later is taken
// first, and each event matches at most one target.
TEST_F(HandoffsTest, TheLaterOfTwoEventsMatchesFirst) {
  const std::string a = import(SourceId::kCodex, "origin", kT - 100000);
  record("hf_aaaaaaaaaa", a, SourceId::kGemini);
  clock_.advance_ms(1000);
  record("hf_bbbbbbbbbb", a, SourceId::kGemini);
  const std::string b1 = import(SourceId::kGemini, "one", kT + 2000);
  EXPECT_EQ(matched("hf_bbbbbbbbbb"), b1);
  EXPECT_EQ(matched("hf_aaaaaaaaaa"), std::nullopt);
  const std::string b2 = import(SourceId::kGemini, "two", kT + 2000);
  EXPECT_EQ(matched("hf_aaaaaaaaaa"), b2);
}

TEST_F(HandoffsTest, HandoffIdMustStandAsAWholeLowerCaseWord) {
  // The id must not touch a word character or another hex digit on either side. An underscore,
  // uppercase hex and adjacent non-ASCII letters all block the match, while punctuation does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"continue hf_0123456789.", true},
      {"(hf_0123456789)", true},
      {"xhf_0123456789", false},
      {"hf_01234567890", false},
      {"hf_0123456789_", false},
      {"hf_0123456789ABCDEF", false},
      {"hf_ABCDEF0123", false},
      {"中hf_0123456789", false},
      {"hf_0123456789中", false},
  };
  for (const auto& [text, linked] : cases) {
    reopen();
    clock_.set_ms(kT);
    const std::string a = import(SourceId::kCodex, "origin", kT);
    record(kHandoff, a, SourceId::kClaudeCode);
    // Records an uppercase event too, so its case fails on the pattern rather than on an unknown
    // id.
    if (text.find("ABCDEF0123") != std::string::npos) {
      record("hf_ABCDEF0123", a, SourceId::kClaudeCode);
    }
    clock_.advance_ms(3600 * 1000);  // past the time window: only the id can link
    const std::string b = import(SourceId::kClaudeCode, "target", kT, {text});
    EXPECT_EQ(thread_of(b).has_value(), linked) << text;
  }
}

TEST_F(HandoffsTest, FirstLinkCreatesTheOriginsThreadAndLaterOnesJoinIt) {
  const std::string a = import(SourceId::kCodex, "origin", kT - 100000);
  ASSERT_TRUE(db_->conn().exec("UPDATE conversations SET display_title='Ship  the\nrelease'"));
  record(kHandoff, a, SourceId::kClaudeCode);
  clock_.advance_ms(10);
  const std::string b = import(SourceId::kClaudeCode, "target", kT);

  // The thread id is "thr_" plus the first 12 hex digits of the BLAKE3 digest of the first handoff
  // id that created it.
  const std::string thread = "thr_" + base::blake3_hex(kHandoff).substr(0, 12);
  EXPECT_EQ(thread_of(a), thread);
  auto detail = db_->get_task_thread_detail(thread).value().value();
  // The origin's display title becomes the thread title with its runs of spaces and newlines
  // collapsed to single spaces.
  EXPECT_EQ(detail.thread.title, "Ship the release");
  EXPECT_EQ(detail.thread.created_at, clock_.now_ms());
  ASSERT_EQ(detail.nodes.size(), 2u);
  EXPECT_EQ(detail.nodes[0].conversation_id, a);
  EXPECT_EQ(detail.nodes[0].parent_conversation_id, std::nullopt);
  EXPECT_EQ(detail.nodes[1].conversation_id, b);
  // The origin is node 0 with no parent; each linked target hangs from the origin with the next
  // position.
  EXPECT_EQ(detail.nodes[1].parent_conversation_id, a);
  EXPECT_EQ(detail.nodes[1].position, 1u);
  for (const auto& n : detail.nodes) {
    EXPECT_EQ(n.link_origin, "auto_push");
    EXPECT_EQ(n.handoff_id, kHandoff);
    EXPECT_EQ(n.linked_at, clock_.now_ms());
  }
  EXPECT_EQ(matched(kHandoff), b);

  // A pulled handoff from the same origin joins the same thread.
  record("hf_cccccccccc", a, SourceId::kCursor, "pull");
  const std::string c = import(SourceId::kCursor, "pulled", kT);
  detail = db_->get_task_thread_detail(thread).value().value();
  ASSERT_EQ(detail.nodes.size(), 3u);
  EXPECT_EQ(detail.nodes[2].conversation_id, c);
  EXPECT_EQ(detail.nodes[2].position, 2u);
  EXPECT_EQ(detail.nodes[2].link_origin, "auto_pull");
}

TEST_F(HandoffsTest, StoringALinkedTargetAgainChangesNothing) {
  const std::string a = import(SourceId::kCodex, "origin", kT - 100000);
  record(kHandoff, a, SourceId::kClaudeCode);
  const std::string b = import(SourceId::kClaudeCode, "target", kT);
  const std::string thread = thread_of(b).value();
  clock_.advance_ms(500);
  // Relinking an already linked target by the same id returns its thread and does not touch
  // updated_at, even though the clock moved 500 ms.
  EXPECT_EQ(link(b, kHandoff), thread);
  // By time, only unmatched events count, and this one is already matched.
  EXPECT_EQ(link(b), std::nullopt);  // by time only unmatched events count
  auto detail = db_->get_task_thread_detail(thread).value().value();
  EXPECT_EQ(detail.thread.updated_at, kT);
  EXPECT_EQ(detail.nodes.size(), 2u);

  // Another conversation carrying the same id is not linked.
  const std::string other =
      import(SourceId::kClaudeCode, "other", kT, {"see hf_0123456789"});
  // Each event matches one target, so a second conversation naming a matched id stays unthreaded.
  EXPECT_FALSE(thread_of(other));
  EXPECT_EQ(matched(kHandoff), b);
}

TEST_F(HandoffsTest, NeverLinksTheOriginDeletedOrForeignOrThreadedTargets) {
  const std::string a = import(SourceId::kCodex, "origin", kT);
  record(kHandoff, a, SourceId::kCodex);
  // The event targets the origin's own source, yet the origin itself is never linked to it.
  EXPECT_FALSE(link(a));  // the conversation handed off itself

  record("hf_1111111111", a, SourceId::kClaude);
  // The target's source must be the event's to_source_id; a Gemini conversation cannot take a
  // Claude event.
  const std::string foreign = import(SourceId::kGemini, "foreign", kT);
  EXPECT_FALSE(thread_of(foreign));

  const std::string gone = import(SourceId::kCursor, "gone", kT - 999999);
  ASSERT_TRUE(db_->conn().exec("UPDATE conversations SET soft_deleted=1 WHERE external_id='gone'"));
  record("hf_2222222222", a, SourceId::kCursor);
  // A soft-deleted conversation is refused even when the id is given explicitly.
  EXPECT_FALSE(link(gone, "hf_2222222222"));

  // A target the user already put into a thread stays there, unmatched.
  const std::string manual = import(SourceId::kWorkbuddy, "manual", kT - 999999);
  auto own = db_->create_task_thread_with_initial("Mine", manual).value();
  record("hf_3333333333", a, SourceId::kWorkbuddy);
  EXPECT_FALSE(link(manual, "hf_3333333333"));
  EXPECT_EQ(thread_of(manual), own.id);
  EXPECT_EQ(matched("hf_3333333333"), std::nullopt);
  // Only the user's thread exists, so the refused links also created no thread for the origin.
  EXPECT_EQ(count("task_threads"), 1);
}

TEST_F(HandoffsTest, EventIdsWithQuotesAndPercentAreStoredAndFoundExactly) {
  const std::string a = import(SourceId::kCodex, "origin", kT);
  // Quotes and SQL LIKE wildcards in an id; the sibling id differs only in its last character.
  const std::string odd = "hf_'\"%_x";
  record(odd, a, SourceId::kCursor);
  record("hf_'\"%_y", a, SourceId::kCursor);
  clock_.advance_ms(3600 * 1000);
  const std::string b = import(SourceId::kCursor, "target", kT);
  EXPECT_EQ(link(b, odd), "thr_" + base::blake3_hex(odd).substr(0, 12));
  EXPECT_EQ(matched(odd), b);
  // The sibling stays unmatched, so ids are compared exactly and never as patterns.
  EXPECT_EQ(matched("hf_'\"%_y"), std::nullopt);
}

// --- Delivery ------------------------------------------------------------

TEST(InjectionReply, CompactWithKeysInOrderAndMinimalEscapes) {
  EXPECT_EQ(injection_reply::encode_found("hf_0123456789", "a\"b\\c\n\t\x01\x7fé 50%",
                                          "claude"),
            "{\"found\":true,\"handoffId\":\"hf_0123456789\",\"ok\":true,"
            "\"payloadText\":\"a\\\"b\\\\c\\n\\t\\u0001\x7fé 50%\","
            "\"targetSourceId\":\"claude\"}");
  EXPECT_EQ(injection_reply::encode_not_found(), "{\"found\":false,\"ok\":true}");
}

TEST_F(HandoffsTest, DeliveryToAWebChatQueuesAnInjection) {
  const std::string a = import(SourceId::kCodex, "origin", kT);
  HandoffDelivery d = delivery(kHandoff, a, SourceId::kDeepseek);
  d.payload_text = "50% \"quoted\" 'text'\n";
  auto token = db_->deliver_handoff(d);
  ASSERT_TRUE(token) << token.error().full();
  ASSERT_TRUE(*token);
  unsigned char bytes[24];
  for (int i = 0; i < 24; ++i) bytes[i] = static_cast<unsigned char>(i);
  // The token is "inj_" plus unpadded base64url of the first random draw: 24 bytes become 32
  // characters, 36 in all.
  EXPECT_EQ(**token, "inj_" + base::base64url(bytes, sizeof bytes));
  EXPECT_EQ((*token)->size(), 36u);

  auto row = db_->conn().prepare(
      "SELECT handoff_id, target_source_id, payload_text, created_at, expires_at, consumed_at "
      "FROM pending_injections WHERE token=?1");
  row->bind(1, **token);
  ASSERT_TRUE(row->step().value());
  EXPECT_EQ(*row->column_text(0), kHandoff);
  EXPECT_EQ(*row->column_text(1), "deepseek");
  EXPECT_EQ(*row->column_text(2), d.payload_text);
  EXPECT_EQ(*row->column_i64(3), kT);
  // A queued injection lives 120000 ms by default and starts unconsumed.
  EXPECT_EQ(*row->column_i64(4), kT + 120000);
  EXPECT_EQ(*row->column_opt_i64(5), std::nullopt);

  auto event = db_->conn().prepare(
      "SELECT from_conversation_id, to_source_id, direction, locale, desensitized, "
      "preview_confirmed, matched_target_conversation_id, created_at FROM handoff_events");
  ASSERT_TRUE(event->step().value());
  EXPECT_EQ(*event->column_text(0), a);
  EXPECT_EQ(*event->column_text(1), "deepseek");
  EXPECT_EQ(*event->column_text(2), "push");
  EXPECT_EQ(*event->column_text(3), "ja");
  // The recorded event carries the delivery's flags. Its defaults are desensitized and not
  // preview-confirmed, and it starts unmatched.
  EXPECT_TRUE(*event->column_bool(4));
  EXPECT_FALSE(*event->column_bool(5));
  EXPECT_EQ(*event->column_opt_text(6), std::nullopt);
  EXPECT_EQ(*event->column_i64(7), kT);
}

TEST_F(HandoffsTest, DeliveryToALocalAgentQueuesNothing) {
  const std::string a = import(SourceId::kCodex, "origin", kT);
  for (SourceId target : {SourceId::kClaudeCode, SourceId::kGrokBot}) {
    auto token = db_->deliver_handoff(delivery(generate_handoff_id(a, target, kT), a, target));
    ASSERT_TRUE(token) << token.error().full();
    // Local agents get no token, but each delivery still records its event.
    EXPECT_FALSE(*token);
  }
  EXPECT_EQ(count("handoff_events"), 2);
  EXPECT_EQ(count("pending_injections"), 0);
}

TEST_F(HandoffsTest, ConfirmedPreviewWritesItsSettings) {
  struct Case {
    bool confirmed, cross;
    std::optional<bool> always;
    std::map<std::string, std::string> written;
  };
  // Nothing is written unless the preview was confirmed. A confirmed cross-boundary push writes
  // the v2 flag as 1 and the older key as true. A present always_preview_next_time writes its own
  // value, false included.
  const std::vector<Case> cases = {
      {false, true, true, {}},
      {true, true, true,
       {{"first_local_to_cloud_preview_done_v2", "1"},
        {"first_local_to_cloud_preview_done", "true"},
        {"always_preview_before_push", "true"}}},
      {true, true, std::nullopt,
       {{"first_local_to_cloud_preview_done_v2", "1"},
        {"first_local_to_cloud_preview_done", "true"}}},
      {true, false, false, {{"always_preview_before_push", "false"}}},
      {true, false, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    reopen();
    clock_.set_ms(kT);
    const std::string a = import(SourceId::kCodex, "origin", kT);
    // Clears the defaults so only this delivery's writes are compared.
    ASSERT_TRUE(db_->conn().exec("DELETE FROM settings"));
    HandoffDelivery d = delivery(kHandoff, a, SourceId::kChatgpt);
    d.preview_confirmed = c.confirmed;
    d.cross_boundary_to_cloud = c.cross;
    d.always_preview_next_time = c.always;
    ASSERT_TRUE(db_->deliver_handoff(d));
    EXPECT_EQ(settings(), c.written) << c.confirmed << c.cross << c.always.has_value();
  }
}

TEST_F(HandoffsTest, AFailedDeliveryLeavesNoTrace) {
  const std::string a = import(SourceId::kCodex, "origin", kT);
  ASSERT_TRUE(db_->conn().exec("DELETE FROM settings"));
  record("hf_dddddddddd", a, SourceId::kCursor);
  auto confirmed = [&](std::string id) {
    HandoffDelivery d = delivery(std::move(id), a, SourceId::kClaude);
    d.preview_confirmed = d.cross_boundary_to_cloud = true;
    d.always_preview_next_time = true;
    return d;
  };

  // The id was already recorded, so inserting the event fails in SQLite.
  auto duplicate = db_->deliver_handoff(confirmed("hf_dddddddddd"));
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().sqlite_code(), 0);

  random_.broken = true;
  auto no_random = db_->deliver_handoff(confirmed("hf_eeeeeeeeee"));
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().errnum(), EIO);
  random_.broken = false;

  HandoffDelivery huge = confirmed("hf_ffffffffff");
  // A payload of exactly the reply cap already fails, since the cap covers the whole encoded
  // reply, not the payload.
  huge.payload_text.assign(injection_reply::kMaxQueuedReplyBytes, 'x');
  auto too_large = db_->deliver_handoff(huge);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "injection_frame_too_large");

  // After three failures only the event recorded directly remains, with no injection and no
  // settings: each failed delivery rolled back whole.
  EXPECT_EQ(count("handoff_events"), 1);
  EXPECT_EQ(count("pending_injections"), 0);
  EXPECT_TRUE(settings().empty());
}

TEST_F(HandoffsTest, ClaimReplySizeBoundIsExactForEveryWebChat) {
  const std::string a = import(SourceId::kCodex, "origin", kT);
  const size_t max = injection_reply::kMaxQueuedReplyBytes;
  int n = 0;
  auto deliver = [&](SourceId target, std::string payload) {
    // "hf_" plus ten zero-padded hex digits matches the overhead probe's id length, so the probe's
    // size is exact for every delivery.
    HandoffDelivery d = delivery(fmt::format("hf_{:010x}", n++), a, target);
    d.payload_text = std::move(payload);
    return db_->deliver_handoff(d);
  };
  for (SourceId target : {SourceId::kChatgpt, SourceId::kClaude, SourceId::kGemini,
                          SourceId::kDeepseek}) {
    // The overhead is measured per target because source id names differ in length.
    const size_t overhead =
        injection_reply::encode_found("hf_0000000000", "", target.as_str()).size();
    const size_t room = max - overhead;
    EXPECT_TRUE(deliver(target, std::string(room, 'a'))) << target.as_str();
    EXPECT_FALSE(deliver(target, std::string(room + 1, 'a'))) << target.as_str();
    // Escaped characters count with their escaped length: "\"" is 2 bytes,
    // a control character 6.
    std::string quotes(room / 2, '"');
    // Each quote costs 2 escaped bytes, so room/2 quotes plus one 'a' for an odd room fill it
    // exactly; a trailing "\n" adds 2 and overflows.
    quotes.append(room % 2, 'a');
    EXPECT_TRUE(deliver(target, quotes)) << target.as_str();
    EXPECT_FALSE(deliver(target, quotes + "\n")) << target.as_str();
    std::string controls((room - 6) / 6, '\x01');
    // With k = (room-6)/6 controls costing 6 bytes each, padding with room-6k plain bytes fills
    // room exactly. For room 100 that is 15 controls (90 bytes) and 10 'b's.
    controls.append(room - 6 * controls.size(), 'b');
    EXPECT_TRUE(deliver(target, controls)) << target.as_str();
    EXPECT_FALSE(deliver(target, controls + "\x01")) << target.as_str();
  }
  // Three accepted payloads for each of four web chats.
  EXPECT_EQ(count("pending_injections"), 12);
}

TEST_F(HandoffsTest, QueueingFloorsTheLifetimeAndPurgesDeadRows) {
  auto expiry_for = [&](int64_t lifetime) {
    // Queues directly with an explicit lifetime and reports the stored expires_at minus
    // created_at.
    auto token = db_->enqueue_in(db_->conn(), kHandoff, SourceId::kClaude, "p", lifetime);
    EXPECT_TRUE(token) << token.error().full();
    auto stmt = db_->conn().prepare("SELECT expires_at - created_at FROM pending_injections");
    EXPECT_TRUE(stmt->step().value());
    int64_t life = *stmt->column_i64(0);
    // The statement is released before its rows are deleted.
    stmt = base::sql::Statement();
    EXPECT_TRUE(db_->conn().exec("DELETE FROM pending_injections"));
    return life;
  };
  // Lifetimes below 1000 ms, zero and negative ones included, are raised to 1000.
  EXPECT_EQ(expiry_for(0), 1000);
  EXPECT_EQ(expiry_for(-5), 1000);
  EXPECT_EQ(expiry_for(1000), 1000);
  EXPECT_EQ(expiry_for(1001), 1001);

  clock_.set_ms(std::numeric_limits<int64_t>::max() - 10);
  ASSERT_TRUE(db_->enqueue_in(db_->conn(), kHandoff, SourceId::kClaude, "p", 120000));
  // created_at plus lifetime would overflow, so expires_at saturates at the int64 maximum.
  EXPECT_EQ(*db_->conn().query_i64("SELECT expires_at FROM pending_injections"),
            std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(db_->conn().exec("DELETE FROM pending_injections"));

  clock_.set_ms(kT);
  // Rows list token, handoff id, target, payload, created_at, expires_at and consumed_at. Expired
  // rows, rows expiring exactly now, and consumed rows not yet expired each test one purge rule.
  ASSERT_TRUE(db_->conn().exec(fmt::format(
      "INSERT INTO pending_injections VALUES "
      "('inj_old', 'h', 'chatgpt', 'p', 0, {0} - 1, NULL),"
      "('inj_now', 'h', 'gemini', 'p', 0, {0}, NULL),"
      "('inj_used', 'h', 'claude', 'p', 0, {0} + 9999, 5),"
      "('inj_live', 'h', 'deepseek', 'p', 0, {0} + 1, NULL)",
      kT)));
  auto token = db_->enqueue_in(db_->conn(), kHandoff, SourceId::kChatgpt, "p", 120000);
  ASSERT_TRUE(token);
  auto stmt = db_->conn().prepare("SELECT token FROM pending_injections ORDER BY created_at");
  std::vector<std::string> left;
  while (stmt->step().value()) left.push_back(*stmt->column_text(0));
  // Queueing purged every row with expires_at at or before now and every consumed row. Only the
  // row expiring 1 ms from now survives ahead of the new token, its created_at of 0 sorting first.
  EXPECT_THAT(left, ElementsAre("inj_live", *token));
}

}  // namespace
}  // namespace quorvel::store
