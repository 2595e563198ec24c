/*
 * Checks the store's list of app sources and the per-source state kept beside it: the fixed
 * catalog order, switching sources on and off, partial runtime-status writes, scan notes, lock
 * behaviour and the saved browser-extension settings. Each test runs on a fresh `StoreTest` store
 * whose clock is set by hand, so `updated_at` values can be read back exactly. Helpers read the
 * list through `list_sources_filtered`, build statuses and dump a source's row as "|"-joined
 * columns. `WriteBetween` hooks the store's connection to run another connection's write at a
 * chosen statement, which lets a test stage two overlapping scans.
 */
#include <functional>
#include <string>

#include "base/json.h"
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using testing::conversation;
using testing::msg;
using testing::StoreTest;

class SourceStateTest : public StoreTest {
 protected:
  // A failed read is recorded as a test failure and yields an empty list instead of stopping the
  // test.
  std::vector<AppSourceInfo> sources() {
    auto list = db().list_sources_filtered();
    EXPECT_TRUE(list.has_value()) << list.error().full();
    return list.value_or(std::vector<AppSourceInfo>{});
  }
  // A status that gives all four values.
  static SourceRuntimeStatus every_value(bool installed, bool mcp, int64_t scanned,
                                         std::optional<std::string> code) {
    SourceRuntimeStatus s;
    s.install_detected = installed;
    s.mcp_configured = mcp;
    s.last_scan_at = scanned;
    s.last_error_code = std::move(code);
    return s;
  }
  // The slug is pasted into the SQL text, so it must be a plain test id with no quote in it.
  std::string source_row(std::string_view slug) {
    return dump("SELECT enabled, mcp_configured, install_detected, last_scan_at, last_error_code, "
                "updated_at FROM app_sources WHERE id = '" + std::string(slug) + "'");
  }
};

// The list follows `SourceId::all()`, not the table rows. Deleted rows still appear with defaults,
// the extra 'retired' row never appears, and `kind` and `mcpSupported` come from the catalog even
// though cursor's row was set to cloud and 0.
TEST_F(SourceStateTest, TheListAlwaysHasTwelveSourcesInOrder) {
  import(conversation(SourceId::kCursor, "a", "t", {msg("user", "x")}));
  // Keeps the stable id so this one conversation can be soft-deleted below, leaving cursor with
  // one live conversation out of two imported.
  std::string gone = import(conversation(SourceId::kCursor, "b", "t", {msg("user", "x")}));
  import(conversation(SourceId::kChatgpt, "c", "t", {msg("user", "x")}));
  ASSERT_TRUE(db().soft_delete_conversation(gone).has_value());
  exec("UPDATE app_sources SET enabled = 1, mcp_configured = 1, install_detected = 1, "
       "last_scan_at = 5, last_error_code = 'scan_failed', kind = 'cloud', mcp_supported = 0 "
       "WHERE id = 'cursor';"
       "DELETE FROM app_sources WHERE id IN ('codex', 'deepseek');"
       "INSERT INTO app_sources (id, kind, capability, updated_at) VALUES ('retired', 'local', 'read_write', 0)");
  auto list = sources();
  // Twelve entries, although the table gained one row and lost two.
  ASSERT_EQ(list.size(), 12u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].id, SourceId::all()[i]);
  // Index 3 is cursor. Its runtime columns come from the row, while kind local and mcpSupported
  // true come from the catalog. conversationCount is 1 because "b" was soft-deleted.
  EXPECT_EQ(base::json::dump_ordered(list[3].to_json()),
            R"({"id":"cursor","kind":"local","capability":"read_write","milestone":"M1","enabled":true,)"
            R"("mcpSupported":true,"mcpConfigured":true,"installDetected":true,"conversationCount":1,)"
            R"("lastScanAt":5,"lastErrorCode":"scan_failed","lastScanNote":null})");
  // codex's row was deleted, so it reads with defaults: disabled, false flags and null scan
  // fields.
  EXPECT_EQ(base::json::dump_ordered(list[0].to_json()),
            R"({"id":"codex","kind":"local","capability":"read_write","milestone":"M1","enabled":false,)"
            R"("mcpSupported":true,"mcpConfigured":false,"installDetected":false,"conversationCount":0,)"
            R"("lastScanAt":null,"lastErrorCode":null,"lastScanNote":null})");
  EXPECT_EQ(list[7].capability, SourceCapability::kPushOnly);
  EXPECT_EQ(list[7].milestone, "M3");
  // Index 8 holds the one conversation imported for chatgpt. Cursor, at index 3, is the only other
  // source that got imports.
  EXPECT_EQ(list[8].kind, SourceKind::kCloud);
  EXPECT_EQ(list[8].milestone, "M2");
  EXPECT_EQ(list[8].conversation_count, 1u);
}

TEST_F(SourceStateTest, SwitchingSourcesOnAndOff) {
  clock_.set_ms(100);
  ASSERT_TRUE(db().set_source_enabled(SourceId::kCodex, true).has_value());
  // The change is stamped with the clock at 100.
  EXPECT_EQ(source_row("codex"), "1|0|0|NULL|NULL|100\n");
  clock_.set_ms(200);
  ASSERT_TRUE(db().set_source_enabled(SourceId::kCodex, true).has_value());  // already on
  // Enabling an already enabled source at clock 200 leaves `updated_at` at 100.
  EXPECT_EQ(source_row("codex"), "1|0|0|NULL|NULL|100\n");
  ASSERT_TRUE(db().set_source_enabled(SourceId::kCodex, false).has_value());
  clock_.set_ms(300);
  ASSERT_TRUE(db().set_source_enabled(SourceId::kCodex, false).has_value());  // already off
  // After the second disable, at clock 300, the row holds 300.
  EXPECT_EQ(source_row("codex"), "0|0|0|NULL|NULL|300\n");

  const std::string before = source_row("doubao_work");
  // doubao_work is refused because it is push-only. The refusal leaves no open transaction and the
  // row byte-for-byte unchanged.
  auto refused = db().set_source_enabled(SourceId::kDoubaoWork, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "source_push_only");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(source_row("doubao_work"), before);
  // Disabling a push-only source is accepted.
  ASSERT_TRUE(db().set_source_enabled(SourceId::kDoubaoWork, false).has_value());
  EXPECT_EQ(source_row("doubao_work"), "0|0|0|NULL|NULL|300\n");

  exec("DELETE FROM app_sources WHERE id = 'gemini'");
  // Enabling still reports success when the source's row is missing.
  EXPECT_TRUE(db().set_source_enabled(SourceId::kGemini, true).has_value());
}

// The status fields are nested optionals. An unset outer value leaves the column alone, and an
// engaged outer holding an empty inner value writes NULL.
TEST_F(SourceStateTest, RuntimeStatusWritesOnlyWhatIsGiven) {
  clock_.set_ms(10);
  const SourceRuntimeStatus s = every_value(true, true, 7, "walk_error");
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, s).has_value());
  // `enabled` stays 0, because a runtime status does not touch it.
  EXPECT_EQ(source_row("claude_code"), "0|1|1|7|walk_error|10\n");

  clock_.set_ms(20);
  SourceRuntimeStatus scanned;
  scanned.last_scan_at = 9;
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, scanned).has_value());
  // Only the scan time and `updated_at` move. The flags and 'walk_error' are kept.
  EXPECT_EQ(source_row("claude_code"), "0|1|1|9|walk_error|20\n");

  SourceRuntimeStatus clear;
  clear.install_detected = false;
  // An engaged value that holds no string, so the error code is written as NULL.
  clear.last_error_code = std::optional<std::string>();
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, clear).has_value());
  EXPECT_EQ(source_row("claude_code"), "0|1|0|9|NULL|20\n");

  // An empty status writes nothing. The row is unchanged, `updated_at` included.
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, {}).has_value());
  EXPECT_EQ(source_row("claude_code"), "0|1|0|9|NULL|20\n");

  // The values are written together: a refused write writes none of them.
  exec("CREATE TEMP TRIGGER refuse_scan BEFORE UPDATE OF last_scan_at ON app_sources "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  clock_.set_ms(30);
  // The scan time changes from 9 to 7, so the trigger fires and aborts the whole write. The error
  // code and install flag carried by `s` are not written either, and `updated_at` stays 20.
  EXPECT_FALSE(db().update_source_runtime_status(SourceId::kClaudeCode, s).has_value());
  EXPECT_EQ(source_row("claude_code"), "0|1|0|9|NULL|20\n");
}

// Runs `between` once, on the first statement of `conn` whose text holds
// `marker`, as it starts and before it takes any lock: another program's
// write lands exactly between this connection's read of a row and its write.
class WriteBetween {
 public:
  // SQLite allows one trace callback per connection, so this replaces any earlier one. The
  // destructor removes it, so only one `WriteBetween` should live on a connection at a time.
  WriteBetween(sqlite3* conn, std::string marker, std::function<void()> between)
      : conn_(conn), marker_(std::move(marker)), between_(std::move(between)) {
    sqlite3_trace_v2(conn_, SQLITE_TRACE_STMT, &WriteBetween::on_statement, this);
  }
  ~WriteBetween() { sqlite3_trace_v2(conn_, 0, nullptr, nullptr); }
  bool ran() const { return ran_; }

 private:
  // For `SQLITE_TRACE_STMT`, `sql` is the unexpanded statement text, so the marker is matched
  // against "?" placeholders, not bound values.
  static int on_statement(unsigned, void* self, void*, void* sql) {
    auto* w = static_cast<WriteBetween*>(self);
    if (!w->ran_ && std::string_view(static_cast<const char*>(sql)).find(w->marker_) != std::string_view::npos) {
      // Set before `between_` runs, so later matching statements on this connection do not fire it
      // again.
      w->ran_ = true;
      w->between_();
    }
    return 0;
  }

  sqlite3* conn_;
  std::string marker_;
  std::function<void()> between_;
  bool ran_ = false;
};

// Two scans of one source overlap: the other scan's status is written after
// this one read the row and before it writes its own. The row then holds
// this scan's time, code and note together, and its note reads as the last
// scan's; before, the other scan's time could stay beside this one's note,
// and the note read as stale.
TEST_F(SourceStateTest, OverlappingScansLeaveOneScansTimeCodeAndNote) {
  // A second read-write store on the same file stands in for the other scanning program, with its
  // own connection.
  auto other = QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
  ASSERT_TRUE(other.has_value()) << other.error().full();
  // Builds one scan's status. Its time, error code and note carry the same `at`. A failed scan
  // carries a failure entry, and one read in part carries one skipped linked file.
  auto scan_status = [](int64_t at, std::optional<std::string> code, bool failed) {
    ScanNote note;
    note.scanned_at = at;
    if (failed) {
      note.failure = ScanProblem{ScanProblem::Reason::kLinkedSessionsFolder, "/h/.codex/sessions",
                                 "CODEX_HOME", ""};
    } else {
      note.skipped_count = 1;
      note.skipped = {{ScanProblem::Reason::kLinked, "/h/.codex/sessions/l.jsonl", "", ""}};
    }
    SourceRuntimeStatus s;
    s.last_scan_at = at;
    s.last_error_code = std::move(code);
    s.last_scan_note.emplace(std::move(note));
    return s;
  };
  struct Case {
    const char* name;
    SourceRuntimeStatus mine, others;
  } cases[] = {
      {"a failed scan over one read in part", scan_status(200, "scan_failed", true),
       scan_status(300, std::nullopt, false)},
      {"a scan read in part over a failed one", scan_status(400, std::nullopt, false),
       scan_status(500, "scan_failed", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets codex before each case, so the first case's result cannot carry into the second.
    exec("UPDATE app_sources SET last_scan_at = 100, last_error_code = NULL, last_scan_note = NULL "
         "WHERE id = 'codex'");
    {
      // The marker picks the statement that writes the note, so the other scan's write lands just
      // before this connection's write runs.
      WriteBetween overlap(conn().raw(), "last_scan_note = ?", [&] {
        EXPECT_TRUE(other->update_source_runtime_status(SourceId::kCodex, c.others).has_value());
      });
      ASSERT_TRUE(db().update_source_runtime_status(SourceId::kCodex, c.mine).has_value());
      // Without this check a missed hook would let the case pass with no overlap at all.
      ASSERT_TRUE(overlap.ran());
    }
    // Index 0 is codex in catalog order.
    const AppSourceInfo codex = sources()[0];
    // The row holds this connection's time, code and note together, because its write ran last.
    EXPECT_EQ(codex.last_scan_at, c.mine.last_scan_at);
    EXPECT_EQ(codex.last_error_code, *c.mine.last_error_code);
    ASSERT_TRUE(codex.last_scan_note) << "the note reads as the last scan's";
    EXPECT_EQ(base::json::dump_ordered(codex.last_scan_note->to_json()),
              base::json::dump_ordered((**c.mine.last_scan_note).to_json()));
  }
}

// A scan's note is stored with its time and read back with the sources
// only while it is the note of the row's last scan: a scan by a program
// that writes no note leaves it stale, and it reads as none.
TEST_F(SourceStateTest, ScanNotesReadBackOnlyForTheLastScan) {
  ScanNote note;
  note.scanned_at = 7;
  note.failure = ScanProblem{ScanProblem::Reason::kLinkedSessionsFolder, "/h/.claude/projects",
                             "CLAUDE_CONFIG_DIR", ""};
  note.skipped_count = 3;
  note.skipped = {{ScanProblem::Reason::kTooLarge, "/h/.claude/projects/p/big.jsonl", "", "128 MiB"}};
  SourceRuntimeStatus scanned;
  scanned.last_scan_at = 7;
  scanned.last_scan_note.emplace(note);
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, scanned).has_value());
  const std::string note_json =
      R"({"scannedAt":7,"failure":{"reason":"linked_sessions_folder","path":"/h/.claude/projects",)"
      R"("variable":"CLAUDE_CONFIG_DIR","detail":null},"skippedCount":3,"skipped":[{"reason":)"
      R"("too_large","path":"/h/.claude/projects/p/big.jsonl","variable":null,"detail":"128 MiB"}],)"
      R"("fileLimitReached":false})";
  // The stored text has keys in a fixed order, null for absent variable and detail, and
  // fileLimitReached false.
  EXPECT_EQ(dump("SELECT last_scan_note FROM app_sources WHERE id = 'claude_code'"), note_json + "\n");
  // Index 1 is claude_code.
  auto claude = [&] { return base::json::dump_ordered(sources()[1].to_json()); };
  EXPECT_TRUE(claude().ends_with(R"("lastScanAt":7,"lastErrorCode":null,"lastScanNote":)" + note_json + "}"))
      << claude();

  SourceRuntimeStatus later;
  later.last_scan_at = 9;
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, later).has_value());
  // The row's scan time is now 9, while the stored note says 7, so the note reads as none.
  EXPECT_FALSE(sources()[1].last_scan_note) << "a note of an earlier scan";
  // A note that does not parse, one that matches the time but lacks its other fields, and a JSON
  // array all read as none.
  for (const char* stored : {"'not json'", "'{\"scannedAt\":9}'", "'[]'"}) {
    exec(std::string("UPDATE app_sources SET last_scan_note = ") + stored + " WHERE id = 'claude_code'");
    EXPECT_FALSE(sources()[1].last_scan_note) << stored;
  }

  // An engaged outer value holding nothing, so the stored note is cleared to NULL.
  later.last_scan_note.emplace(std::nullopt);
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kClaudeCode, later).has_value());
  EXPECT_EQ(dump("SELECT last_scan_note FROM app_sources WHERE id = 'claude_code'"), "NULL\n");
}

// A refresh that finds every value as stored writes nothing, so it needs no
// write lock: it goes through while another connection (a scan) holds it.
TEST_F(SourceStateTest, RuntimeStatusLeavesUnchangedValuesUnwritten) {
  clock_.set_ms(10);
  const SourceRuntimeStatus s = every_value(true, false, 7, std::nullopt);
  ASSERT_TRUE(db().update_source_runtime_status(SourceId::kCodex, s).has_value());
  EXPECT_EQ(source_row("codex"), "0|0|1|7|NULL|10\n");

  auto writer =
      base::sql::Connection::open((dir_.path() / "quorvel.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer.has_value());
  // `BEGIN IMMEDIATE` takes the write lock and holds it, with an uncommitted update, until COMMIT.
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; UPDATE settings SET updated_at = 1"));
  // A zero timeout makes a lock request fail at once instead of waiting for the writer.
  sqlite3_busy_timeout(conn().raw(), 0);
  clock_.set_ms(20);
  // Every value matches the row, so nothing is written and no lock is needed.
  EXPECT_TRUE(db().update_source_runtime_status(SourceId::kCodex, s).has_value());
  SourceRuntimeStatus changed = s;
  changed.last_scan_at = 8;
  // A changed scan time needs the write lock, which the other connection still holds.
  EXPECT_FALSE(db().update_source_runtime_status(SourceId::kCodex, changed).has_value());
  ASSERT_TRUE(writer->exec("COMMIT"));

  EXPECT_TRUE(db().update_source_runtime_status(SourceId::kCodex, changed).has_value());
  // `updated_at` is 20 from the write that went through after COMMIT.
  EXPECT_EQ(source_row("codex"), "0|0|1|8|NULL|20\n");
}

TEST_F(SourceStateTest, ExtensionIdAndHeartbeat) {
  EXPECT_EQ(db().get_saved_extension_id().value(), std::nullopt);
  EXPECT_EQ(db().get_extension_heartbeat().value(), std::nullopt);

  clock_.set_ms(5);
  ASSERT_TRUE(db().save_extension_id("abc\"def").has_value());
  EXPECT_EQ(dump("SELECT value_json, updated_at FROM settings WHERE key = 'chrome_extension_id'"),
            "\"abc\\\"def\"|5\n");
  EXPECT_EQ(db().get_saved_extension_id().value(), "abc\"def");
  ASSERT_TRUE(db().save_extension_id("second").has_value());
  EXPECT_EQ(db().get_saved_extension_id().value(), "second");
  exec("UPDATE settings SET value_json = 'second' WHERE key = 'chrome_extension_id'");
  // Stored text that is not a JSON string reads as no id.
  EXPECT_EQ(db().get_saved_extension_id().value(), std::nullopt);

  // The heartbeat must be a JSON integer that fits int64. Surrounding spaces are accepted. A
  // quoted number, a fraction, 2^63 and null all read as none.
  struct Case {
    const char* stored;
    std::optional<int64_t> want;
  } cases[] = {
      {"1700000000123", 1700000000123},
      {" -5 ", -5},
      {"\"1700000000123\"", std::nullopt},
      {"1.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // The columns are key, value_json and updated_at. `REPLACE` lets each case overwrite the same
    // key.
    auto stmt = conn().prepare(
        "INSERT OR REPLACE INTO settings VALUES ('extension_last_heartbeat_at', ?1, 0)");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, c.stored);
    ASSERT_TRUE(stmt->run().has_value());
    EXPECT_EQ(db().get_extension_heartbeat().value(), c.want) << c.stored;
  }
}

}  // namespace
}  // namespace quorvel::store
