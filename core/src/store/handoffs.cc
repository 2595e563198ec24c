// Handoff events, their automatic thread links, and handoff delivery.
//
// Delivering a handoff records its event and, for a web chat target, queues
// a pending injection that the browser bridge host later claims once. When a
// conversation of the target source is stored afterwards, `link_in`
// recognises it by the handoff id it carries or, lacking one, by the time of
// its first message, and puts it into the task thread of the conversation
// handed off.
#include <algorithm>
#include <limits>

#include "redact/redact.h"
#include "store/db.h"
#include "store/injection_reply.h"

namespace quorvel::store {
namespace {

constexpr size_t kTokenBytes = 24;
constexpr const char* kTokenPrefix = "inj_";

// An event made this long ago can no longer be matched by time.
constexpr int64_t kTimeMatchWindowMs = 60000;
// A first message may precede its handoff event by this much.
constexpr int64_t kFirstMessageLeadMs = 5000;
// ... and follow it by this much.
constexpr int64_t kFirstMessageLagMs = 60000;

// The event a stored conversation answers, with the conversation it came from.
struct MatchedEvent {
  std::string id;
  std::string origin_id;
  std::string direction;
  bool matched = false;  // already matched to this conversation
  std::string origin_title;
};

Result<std::optional<MatchedEvent>> find_event(base::sql::Connection& conn,
                                               std::string_view conversation_id,
                                               std::optional<SourceId> source,
                                               std::optional<std::string_view> handoff_id,
                                               int64_t now) {
  auto stmt = conn.cached(
      "SELECT h.id, a.id, h.direction, NULLIF(h.matched_target_conversation_id, '') IS NOT NULL, "
      "COALESCE(NULLIF(a.display_title, ''), a.title) "
      "FROM handoff_events h "
      "JOIN conversations b ON b.id = ?1 AND b.source_id = h.to_source_id "
      "JOIN conversations a ON a.id = h.from_conversation_id "
      "WHERE a.id <> b.id "
      // The unary + keeps the planner from walking every live conversation
      // as `a`: the few events drive, `a` is found by its id.
      "AND +a.soft_deleted = 0 AND +a.upstream_deleted = 0 "
      "AND b.soft_deleted = 0 AND b.upstream_deleted = 0 "
      "AND (?2 IS NULL OR b.source_id = ?2) "
      "AND COALESCE(NULLIF(h.matched_target_conversation_id, ''), b.id) = b.id "
      "AND CASE WHEN ?3 IS NOT NULL THEN h.id = ?3 "
      "ELSE NULLIF(h.matched_target_conversation_id, '') IS NULL AND h.created_at >= ?4 - ?5 "
      "AND b.first_message_at BETWEEN h.created_at - ?6 AND h.created_at + ?7 END "
      "ORDER BY h.created_at DESC, h.id LIMIT 1");
  if (!stmt) return fail(stmt.error());
  std::optional<std::string_view> slug;
  if (source) slug = source->as_str();
  stmt->bind(1, conversation_id).bind(2, slug).bind(3, handoff_id).bind(4, now)
      .bind(5, kTimeMatchWindowMs).bind(6, kFirstMessageLeadMs).bind(7, kFirstMessageLagMs);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<MatchedEvent>();
  MatchedEvent e;
  auto id = stmt->column_text(0);
  if (!id) return fail(id.error());
  auto origin = stmt->column_text(1);
  if (!origin) return fail(origin.error());
  auto direction = stmt->column_text(2);
  if (!direction) return fail(direction.error());
  auto matched = stmt->column_bool(3);
  if (!matched) return fail(matched.error());
  auto title = stmt->column_opt_text(4);
  if (!title) return fail(title.error());
  e.id = std::move(*id);
  e.origin_id = std::move(*origin);
  e.direction = std::move(*direction);
  e.matched = *matched;
  e.origin_title = title->value_or("");
  return std::optional<MatchedEvent>(std::move(e));
}

Status mark_matched(base::sql::Connection& conn, std::string_view event_id,
                    std::string_view conversation_id) {
  auto stmt = conn.cached("UPDATE handoff_events SET matched_target_conversation_id=?1 WHERE id=?2");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, conversation_id).bind(2, event_id);
  return stmt->run();
}

// The thread of the conversation handed off: its own, or a new one named
// after it whose id derives from the event, with the origin as item 0.
Result<std::string> origin_thread(base::sql::Connection& conn, const MatchedEvent& e,
                                  LinkOrigin origin, int64_t now) {
  auto existing = thread_of_in(conn, e.origin_id);
  if (!existing) return fail(existing.error());
  if (*existing) return std::move(**existing);
  std::string id = thread_id_for_seed(e.id);
  std::string title = redact::single_line_label(e.origin_title, kThreadTitleWidth);
  if (auto s = insert_thread_in(conn, id, title, "", now); !s) return fail(s.error());
  if (auto s = QuorvelDb::add_to_thread_in(conn, id, e.origin_id, std::nullopt, origin, e.id, now);
      !s) {
    return fail(s.error());
  }
  return id;
}

int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  return a + b;
}

Result<std::string> new_token(base::Random& random) {
  unsigned char bytes[kTokenBytes];
  if (auto s = random.fill(bytes, sizeof bytes); !s) {
    return fail(Error::wrap("cannot read random bytes for an injection token", s.error()));
  }
  return kTokenPrefix + base::base64url(bytes, sizeof bytes);
}

Status purge_injections(base::sql::Connection& conn, int64_t now) {
  auto stmt = conn.cached(
      "DELETE FROM pending_injections WHERE expires_at <= ?1 OR consumed_at IS NOT NULL");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, now);
  return stmt->run();
}

// What a confirmed preview teaches about the next one.
Status remember_preview_choices(base::sql::Connection& conn, const HandoffDelivery& d,
                                int64_t now) {
  if (d.cross_boundary_to_cloud) {
    if (auto s = put_setting_in(conn, kFirstPreviewDoneKey, "1", now); !s) {
      return s;
    }
    if (auto s = put_setting_in(conn, "first_local_to_cloud_preview_done", "true", now); !s) {
      return s;
    }
  }
  if (d.always_preview_next_time) {
    return put_setting_in(conn, "always_preview_before_push",
                          *d.always_preview_next_time ? "true" : "false", now);
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> link_in(base::sql::Connection& conn, base::Clock& clock,
                                           std::string_view conversation_id,
                                           std::optional<SourceId> source,
                                           std::optional<std::string_view> handoff_id) {
  using Linked = std::optional<std::string>;
  const int64_t now = clock.now_ms();
  auto event = find_event(conn, conversation_id, source, handoff_id, now);
  if (!event) return fail(event.error());
  if (!*event) return Linked();
  const MatchedEvent& e = **event;
  auto target_thread = thread_of_in(conn, conversation_id);
  if (!target_thread) return fail(target_thread.error());
  // Stored again after its link: report the thread, write nothing.
  if (e.matched) return *target_thread;
  // Threaded by other means (by hand, say): leave it there.
  if (*target_thread) return Linked();
  const LinkOrigin origin = e.direction == "pull" ? LinkOrigin::kAutoPull : LinkOrigin::kAutoPush;
  auto thread = origin_thread(conn, e, origin, now);
  if (!thread) return fail(thread.error());
  if (auto s = QuorvelDb::add_to_thread_in(conn, *thread, conversation_id, e.origin_id, origin,
                                           e.id, now);
      !s) {
    return fail(s.error());
  }
  if (auto s = mark_matched(conn, e.id, conversation_id); !s) return fail(s.error());
  return Linked(std::move(*thread));
}

std::optional<std::string> carried_handoff_id(const IngestConversation& c) {
  constexpr size_t kSearchedMessages = 4;
  std::string head;
  const size_t n = std::min(c.messages.size(), kSearchedMessages);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) head.push_back('\n');
    head += c.messages[i].text;
  }
  return redact::find_handoff_id(head);
}

Status QuorvelDb::record_handoff_event(std::string_view handoff_id,
                                       std::string_view from_conversation_id, SourceId target,
                                       std::string_view direction, ReleaseLocale locale,
                                       bool desensitized, bool preview_confirmed) {
  auto stmt = conn_.cached(
      "INSERT INTO handoff_events (id, from_conversation_id, to_source_id, direction, locale, "
      "desensitized, preview_confirmed, matched_target_conversation_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, handoff_id).bind(2, from_conversation_id).bind(3, target.as_str())
      .bind(4, direction).bind(5, as_str(locale)).bind(6, desensitized)
      .bind(7, preview_confirmed).bind(8, clock_->now_ms());
  return stmt->run();
}

Result<std::string> QuorvelDb::enqueue_in(base::sql::Connection& conn, std::string_view handoff_id,
                                          SourceId target, std::string_view payload_text,
                                          int64_t lifetime_ms) {
  const int64_t now = clock_->now_ms();
  const int64_t expires_at =
      saturating_add(now, std::max(lifetime_ms, kMinInjectionLifetimeMs));
  const size_t reply_bytes =
      injection_reply::encode_found(handoff_id, payload_text, target.as_str()).size();
  if (reply_bytes > injection_reply::kMaxQueuedReplyBytes) {
    return fail("injection_frame_too_large");
  }
  auto token = new_token(*random_);
  if (!token) return fail(token.error());
  if (auto s = purge_injections(conn, now); !s) return fail(s.error());
  auto stmt = conn.cached(
      "INSERT INTO pending_injections (token, handoff_id, target_source_id, payload_text, "
      "created_at, expires_at, consumed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL)");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, *token).bind(2, handoff_id).bind(3, target.as_str()).bind(4, payload_text)
      .bind(5, now).bind(6, expires_at);
  if (auto s = stmt->run(); !s) return fail(s.error());
  return token;
}

Result<std::optional<std::string>> QuorvelDb::deliver_handoff(const HandoffDelivery& d) {
  auto tx = base::sql::Transaction::begin(conn_, base::sql::TxMode::kImmediate);
  if (!tx) return fail(tx.error());
  if (auto s = record_handoff_event(d.handoff_id, d.from_conversation_id, d.target, "push",
                                    d.locale, d.desensitized, d.preview_confirmed);
      !s) {
    return fail(s.error());
  }
  std::optional<std::string> token;
  if (d.target.is_cloud()) {
    auto queued = enqueue_in(conn_, d.handoff_id, d.target, d.payload_text, kInjectionLifetimeMs);
    if (!queued) return fail(queued.error());
    token = std::move(*queued);
  }
  if (d.preview_confirmed) {
    if (auto s = remember_preview_choices(conn_, d, clock_->now_ms()); !s) return fail(s.error());
  }
  if (auto s = tx->commit(); !s) return fail(s.error());
  return token;
}

}  // namespace quorvel::store
