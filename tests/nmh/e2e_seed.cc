// The store side of the Chromium end-to-end test of quorvel-nmh.
//
//   nmh_e2e_seed seed DB EXTENSION_ID   prepares the store as the desktop
//       application would: registers the extension, enables ChatGPT and
//       Claude, and delivers a handoff to Claude (a pending injection); also
//       queues two rows whose claim replies are exactly 1 MiB and one byte
//       more. Prints what the browser needs as one JSON object.
//   nmh_e2e_seed register DB EXTENSION_ID   registers another extension id.
//   nmh_e2e_seed report DB              prints what the browser left in the
//       store as one JSON object.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/db.h"
#include "store/ids.h"
#include "store/injection_reply.h"

namespace {

using quorvel::Error;
using quorvel::store::QuorvelDb;
using quorvel::store::SourceId;
using Json = nlohmann::json;

// One mebibyte, 1048576 bytes: the claim reply size the two raw rows are built around, one landing
// exactly on it and one a byte past it.
constexpr size_t kMaxFrameBytes = 1048576;

// Prints the error's full text to stderr and returns exit status 1, so every failure path can end
// with return die(...).
int die(const Error& e) {
  fmt::print(stderr, "nmh_e2e_seed: {}\n", e.full());
  return 1;
}

// Writes a pending_injections row directly instead of through deliver_handoff, so no size check on
// the desktop side applies. The VALUES list is positional, so it depends on the table's column
// order: token, the fixed handoff id 'hf_e2e0000000', target 'claude', payload, a creation time of
// now, an expiry 600000 ms (ten minutes) later, and a NULL consumed time.
quorvel::Status insert_injection(quorvel::store::QuorvelDb& db, const std::string& token,
                                 const std::string& payload) {
  auto stmt = db.conn().prepare(
      "INSERT INTO pending_injections VALUES (?1, 'hf_e2e0000000', 'claude', ?2, ?3, ?4, NULL)");
  if (!stmt) return quorvel::fail(stmt.error());
  const int64_t now = db.clock().now_ms();
  stmt->bind(1, token).bind(2, payload).bind(3, now).bind(4, now + 600000);
  return stmt->run();
}

// Steps run in this order and stop at the first failure with exit status 1: extension id, the two
// services, a Codex origin conversation, a handoff from it, then the two oversized rows. The JSON
// is printed only when every step succeeded.
int seed(quorvel::store::QuorvelDb& db, const std::string& extension_id) {
  if (auto s = db.save_extension_id(extension_id); !s) return die(s.error());
  for (SourceId s : {SourceId::kChatgpt, SourceId::kClaude}) {
    if (auto r = db.set_source_enabled(s, true); !r) return die(r.error());
  }
  quorvel::store::IngestConversation origin;
  origin.source_id = SourceId::kCodex;
  origin.external_id = "e2e-origin";
  origin.title = "Where the handoff starts";
  origin.first_message_at = origin.last_message_at = db.clock().now_ms();
  origin.messages = {{"user", "Plan the migration", std::nullopt}};
  quorvel::store::SourceFileStamp stamp{SourceId::kCodex, "/e2e/origin.jsonl", 1, 1, "c", "m"};
  // The import gives the handoff below a stored origin conversation to point at.
  if (auto s = db.import_file(stamp, {origin}, {}); !s) return die(s.error());

  quorvel::store::HandoffDelivery d;
  // Derived from the same source and external id as the imported conversation, so it names that
  // conversation.
  d.from_conversation_id = quorvel::store::stable_conversation_id(SourceId::kCodex, "e2e-origin");
  d.handoff_id = quorvel::store::generate_handoff_id(d.from_conversation_id, SourceId::kClaude,
                                                     db.clock().now_ms());
  d.target = SourceId::kClaude;
  // Holds a quote, a multibyte UTF-8 sequence, a newline and a tab, so the round trip through JSON
  // and the host meets characters that need escaping.
  d.payload_text = "Continue the migration plan \"v2\" \xE2\x9C\x93\nline two\t/end";
  // On success this holds the injection token the browser will claim; it is printed under the key
  // token.
  auto token = db.deliver_handoff(d);
  if (!token) return die(token.error());

  // The reply size for an empty payload with the same handoff id and target as the raw rows. A
  // payload of kMaxFrameBytes minus this many 'c' bytes is sized so that its reply comes to
  // 1048576 bytes; the over row adds one byte to that.
  const size_t overhead =
      quorvel::store::injection_reply::encode_found("hf_e2e0000000", "", "claude").size();
  const std::string ceiling(kMaxFrameBytes - overhead, 'c');
  if (auto s = insert_injection(db, "inj_e2e_ceiling", ceiling); !s) return die(s.error());
  if (auto s = insert_injection(db, "inj_e2e_over", ceiling + "c"); !s) return die(s.error());

  Json out = {{"token", **token},
              {"handoffId", d.handoff_id},
              {"payloadText", d.payload_text},
              {"ceilingToken", "inj_e2e_ceiling"},
              {"ceilingPayloadBytes", ceiling.size()},
              {"overToken", "inj_e2e_over"}};
  fmt::print("{}\n", out.dump());
  return 0;
}

// Gathers the conversations of the four web services, the counts of queued injections and staged
// chunks, and the extension heartbeat, so the browser test can compare them after its run.
int report(quorvel::store::QuorvelDb& db) {
  Json conversations = Json::array();
  // The inner ordered subquery joins message texts with '|' in seq order. A conversation without
  // messages gives NULL, which becomes an empty string below.
  auto stmt = db.conn().prepare(
      "SELECT c.source_id, c.external_id, c.title, c.message_count, "
      "(SELECT group_concat(content_raw, '|') FROM (SELECT content_raw FROM messages m "
      "WHERE m.conversation_id = c.id ORDER BY seq)) FROM conversations c "
      "WHERE c.source_id IN ('chatgpt','claude','gemini','deepseek') ORDER BY c.external_id");
  if (!stmt) return die(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return die(row.error());
    if (!*row) break;
    conversations.push_back({{"sourceId", stmt->column_text(0).value_or("")},
                             {"externalId", stmt->column_text(1).value_or("")},
                             {"title", stmt->column_text(2).value_or("")},
                             {"messageCount", stmt->column_i64(3).value_or(-1)},
                             {"texts", stmt->column_opt_text(4).value_or(std::nullopt).value_or("")}});
  }
  // A failing count query reports -1 instead of stopping the report.
  auto count = [&](const char* sql) { return db.conn().query_i64(sql).value_or(-1); };
  auto heartbeat = db.get_extension_heartbeat();
  if (!heartbeat) return die(heartbeat.error());
  // heartbeat is reported as 0 when the store holds none.
  Json out = {{"conversations", conversations},
              {"pendingInjections", count("SELECT count(*) FROM pending_injections")},
              {"stagedChunks", count("SELECT count(*) FROM pending_cloud_chunks")},
              {"heartbeat", heartbeat->value_or(0)}};
  fmt::print("{}\n", out.dump());
  return 0;
}

}  // namespace

// Exit status is 2 for bad usage, 1 for any store error and 0 on success. seed and register need a
// store path and an extension id; report needs only the path.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(((mode == "seed" || mode == "register") && argc == 4) || (mode == "report" && argc == 3))) {
    fmt::print(stderr, "usage: nmh_e2e_seed seed|register DB EXTENSION_ID | report DB\n");
    return 2;
  }
  auto db = quorvel::store::QuorvelDb::open_read_write(argv[2]);
  if (!db) return die(db.error());
  if (mode == "register") {
    if (auto s = db->save_extension_id(argv[3]); !s) return die(s.error());
    // The doubled braces are fmt's escape, so register prints an empty JSON object.
    fmt::print("{{}}\n");
    return 0;
  }
  return mode == "seed" ? seed(*db, argv[3]) : report(*db);
}
