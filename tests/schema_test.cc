/*
 * Tests that opening a store with QuorvelDb::open_read_write creates the expected schema and seed
 * rows, upgrades older stores, and leaves current stores untouched. The helpers turn sqlite_master
 * and query results into plain text, so each check is a string comparison. Most tests build a
 * fresh store in a temp dir, change it through change_new_store or a raw connection, and then
 * reopen it. A reopened store is checked for its rows, its schema, its raw file bytes or its query
 * plan.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include "store/db.h"
#include "test_util.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;

// Writes one line per sqlite_master entry as "type | name | tbl_name | sql". Ordering by type then
// name keeps the text stable between runs. COALESCE turns the NULL sql of automatic indexes into
// an empty last field.
std::string schema_dump(base::sql::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (stmt->step().value()) {
    for (int i = 0; i < 4; ++i) {
      out += stmt->column_text(i).value();
      // Puts " | " after columns 0 to 2 and a newline after column 3, e.g. "index | idx_x |
      // conversations | CREATE INDEX ...\n".
      out += i < 3 ? " | " : "\n";
    }
  }
  return out;
}

// Joins each row's columns with commas and ends the row with a newline. A row ('codex', 0, NULL)
// gives "codex,0,NULL\n". Rows come in the query's own order, so callers that compare exact text
// add ORDER BY.
std::string table_dump(base::sql::Connection& conn, const std::string& query) {
  auto stmt = conn.prepare(query);
  std::string out;
  while (stmt->step().value()) {
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) out += ",";
      // NULL is tested first so it prints as "NULL" and stays distinct from empty text.
      if (stmt->column_type(i) == SQLITE_NULL) {
        out += "NULL";
      } else if (stmt->column_type(i) == SQLITE_INTEGER) {
        out += std::to_string(stmt->column_i64(i).value());
      } else {
        // Every type other than NULL and INTEGER is read through column_text.
        out += stmt->column_text(i).value();
      }
    }
    out += "\n";
  }
  return out;
}

// Reads the whole file into one string. The tests use it both for the golden dump and for
// comparing the raw database bytes.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the store at `p`, runs `sql` on it and closes it again.
void change_new_store(const fs::path& p, const std::string& sql) {
  // The store is closed when db goes out of scope at the end of the function. A failed ASSERT
  // returns early before sql runs.
  auto db = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  ASSERT_TRUE(db->conn().exec(sql).has_value()) << sql;
}

TEST(Schema, NewStoreMatchesGoldenDumpAndReopeningChangesNothing) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  auto db = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  std::string dump = schema_dump(db->conn());
  fs::path golden = fs::path(QUORVEL_TEST_DATA) / "schema.golden";
  // With QUORVEL_UPDATE_GOLDEN set, the golden file is rewritten from the current dump before the
  // comparison, so the check only guards against drift when the variable is unset.
  if (std::getenv("QUORVEL_UPDATE_GOLDEN")) std::ofstream(golden) << dump;
  EXPECT_EQ(dump, read_file(golden));

  // The twelve seeded sources appear in insertion (rowid) order, all disabled and with no scan
  // data. mcp_supported is 1 only for the first four.
  EXPECT_EQ(table_dump(db->conn(),
                       "SELECT id,kind,capability,enabled,mcp_supported,mcp_configured,"
                       "install_detected,last_scan_at,last_error_code FROM app_sources ORDER BY rowid"),
            "codex,local,read_write,0,1,0,0,NULL,NULL\n"
            "claude_code,local,read_write,0,1,0,0,NULL,NULL\n"
            "antigravity,local,read_write,0,1,0,0,NULL,NULL\n"
            "cursor,local,read_write,0,1,0,0,NULL,NULL\n"
            "workbuddy,local,read_write,0,0,0,0,NULL,NULL\n"
            "deepseek_harness,local,read_write,0,0,0,0,NULL,NULL\n"
            "grok_bot,local,push_only,0,0,0,0,NULL,NULL\n"
            "doubao_work,local,push_only,0,0,0,0,NULL,NULL\n"
            "chatgpt,cloud,read_write,0,0,0,0,NULL,NULL\n"
            "claude,cloud,read_write,0,0,0,0,NULL,NULL\n"
            "gemini,cloud,read_write,0,0,0,0,NULL,NULL\n"
            "deepseek,cloud,read_write,0,0,0,0,NULL,NULL\n");
  EXPECT_EQ(table_dump(db->conn(), "SELECT key, value_json FROM settings ORDER BY key"),
            "first_local_to_cloud_preview_done_v2,0\nfts_redacted_v5,true\n");

  // SELECT * also covers columns such as updated_at, so a reopen must not refresh timestamps
  // either.
  std::string all_rows = table_dump(db->conn(), "SELECT * FROM app_sources") +
                         table_dump(db->conn(), "SELECT * FROM settings");
  // The right side runs before the assignment, so this second open happens while the first
  // connection is still held.
  db = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(schema_dump(db->conn()), dump);
  EXPECT_EQ(table_dump(db->conn(), "SELECT * FROM app_sources") +
                table_dump(db->conn(), "SELECT * FROM settings"),
            all_rows);
}

// Opening a current store only reads it: the file stays byte for byte the
// same, and the open goes through while another connection holds the write
// lock (a scan writing).
TEST(Schema, OpeningACurrentStoreWritesNothing) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  // Enabling codex gives a non-default value that the later opens must keep.
  change_new_store(p, "UPDATE app_sources SET enabled = 1 WHERE id = 'codex'");
  const std::string before = read_file(p);
  ASSERT_TRUE(QuorvelDb::open_read_write(p).has_value());
  EXPECT_EQ(read_file(p), before);
  // std::filesystem::file_size throws if the file is absent, so this requires the -wal file to
  // exist. A size of 0 shows the open appended no WAL frames.
  EXPECT_EQ(fs::file_size(p.string() + "-wal"), 0u);

  auto writer = base::sql::Connection::open(p.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer.has_value());
  // BEGIN IMMEDIATE takes the write lock, and the transaction stays open while writer lives. The
  // following open therefore succeeds only if it does not need to write.
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; UPDATE settings SET updated_at = 1"));
  auto db = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  // The reader sees the committed enabled = 1, unaffected by the writer's open transaction.
  EXPECT_EQ(table_dump(db->conn(), "SELECT enabled FROM app_sources WHERE id = 'codex'"), "1\n");
}

// The expected rows show how reopening reseeds sources. Chatgpt's capability returns to
// read_write, and the deleted deepseek row is re-inserted. Codex keeps kind 'cloud', enabled and
// mcp_configured while mcp_supported returns to 1. The push_only grok_bot has enabled reset to 0.
TEST(Schema, SeedingRefreshesCapabilityAndPushOnlySwitches) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  change_new_store(p,
                   "UPDATE app_sources SET enabled=1 WHERE id IN ('grok_bot','codex');"
                   "UPDATE app_sources SET mcp_supported=0, kind='cloud', mcp_configured=1 WHERE id='codex';"
                   "UPDATE app_sources SET capability='push_only' WHERE id='chatgpt';"
                   "DELETE FROM app_sources WHERE id='deepseek';");
  auto db = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(table_dump(db->conn(),
                       "SELECT id,kind,capability,enabled,mcp_supported,mcp_configured FROM app_sources "
                       "WHERE id IN ('codex','grok_bot','chatgpt','deepseek') ORDER BY id"),
            "chatgpt,cloud,read_write,0,0,0\n"
            "codex,cloud,read_write,1,1,1\n"  // kind and user state kept
            "deepseek,cloud,read_write,0,0,0\n"
            "grok_bot,local,push_only,0,0,0\n");
}

TEST(Schema, FirstPreviewFlagFollowsConfirmedLocalToCloudHandoffs) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  // The single confirmed handoff goes from a conversation of the local source codex to the cloud
  // source claude. The deleted setting forces it to be derived again.
  change_new_store(p,
                   "INSERT INTO conversations (id,source_id,external_id,title,first_message_at,"
                   "last_message_at,content_hash,synced_at) VALUES ('c1','codex','e','t',0,0,'',0);"
                   "INSERT INTO handoff_events (id,from_conversation_id,to_source_id,direction,locale,"
                   "preview_confirmed,created_at) VALUES ('hf_1','c1','claude','push','en',1,0);"
                   "DELETE FROM settings WHERE key='first_local_to_cloud_preview_done_v2';");
  {
    // The first open recreates the missing flag as 1 from that handoff. The block then writes 0
    // and closes the store before the next open.
    auto db = QuorvelDb::open_read_write(p);
    EXPECT_EQ(table_dump(db->conn(), "SELECT value_json FROM settings WHERE "
                                     "key='first_local_to_cloud_preview_done_v2'"),
              "1\n");
    // An existing value is never overwritten.
    ASSERT_TRUE(db->conn().exec(
        "UPDATE settings SET value_json='0' WHERE key='first_local_to_cloud_preview_done_v2'"));
  }
  // The 0 survives this reopen, so the flag is only derived when the setting is absent.
  auto db = QuorvelDb::open_read_write(p);
  EXPECT_EQ(table_dump(db->conn(), "SELECT value_json FROM settings WHERE "
                                   "key='first_local_to_cloud_preview_done_v2'"),
            "0\n");
}

TEST(Schema, OlderStoreGainsColumnsAndIsReRedactedOnce) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  {
    // A raw connection builds the older tables by hand, so no current schema, settings, FTS table
    // or index exists before the upgrade.
    auto conn = base::sql::Connection::open(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE app_sources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, capability TEXT NOT NULL,"
        " enabled INTEGER NOT NULL DEFAULT 0, mcp_supported INTEGER NOT NULL DEFAULT 0,"
        " mcp_configured INTEGER NOT NULL DEFAULT 0, install_detected INTEGER NOT NULL DEFAULT 0,"
        " last_scan_at INTEGER, last_error_code TEXT, updated_at INTEGER NOT NULL);"
        "INSERT INTO app_sources VALUES ('codex','local','read_write',1,1,0,0,NULL,NULL,0);"
        "CREATE TABLE conversations (id TEXT PRIMARY KEY, source_id TEXT NOT NULL REFERENCES app_sources(id),"
        " external_id TEXT NOT NULL, source_path TEXT, source_mtime_ms INTEGER, source_size_bytes INTEGER,"
        " title TEXT NOT NULL, display_title TEXT, project_label TEXT,"
        " first_user_text TEXT NOT NULL DEFAULT '', preview_text TEXT NOT NULL DEFAULT '',"
        " message_count INTEGER NOT NULL DEFAULT 0, first_message_at INTEGER NOT NULL,"
        " last_message_at INTEGER NOT NULL, content_hash TEXT NOT NULL,"
        " redacted_total INTEGER NOT NULL DEFAULT 0, partial_warnings_json TEXT NOT NULL DEFAULT '[]',"
        " pinned INTEGER NOT NULL DEFAULT 0, favorited INTEGER NOT NULL DEFAULT 0,"
        " archived INTEGER NOT NULL DEFAULT 0, soft_deleted INTEGER NOT NULL DEFAULT 0,"
        " user_note TEXT NOT NULL DEFAULT '', tags_json TEXT NOT NULL DEFAULT '[]',"
        " synced_at INTEGER NOT NULL, UNIQUE(source_id, external_id));"
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,"
        " seq INTEGER NOT NULL, role TEXT NOT NULL, content_raw TEXT NOT NULL,"
        " content_redacted TEXT NOT NULL, redacted_count INTEGER NOT NULL DEFAULT 0,"
        " created_at INTEGER, UNIQUE(conversation_id, seq));"
        "INSERT INTO conversations (id,source_id,external_id,title,message_count,first_message_at,"
        " last_message_at,content_hash,synced_at) VALUES ('c1','codex','e','t',1,0,0,'old',0);"
        "INSERT INTO messages (conversation_id,seq,role,content_raw,content_redacted) VALUES"
        " ('c1',0,'user','mail me at someone@example.com please','mail me at someone@example.com please');"));
  }
  auto db = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  // The old hash 'old' must be replaced by one starting with "v2:", and the new upstream_deleted
  // column must default to 0.
  EXPECT_EQ(table_dump(db->conn(), "SELECT upstream_deleted, content_hash LIKE 'v2:%' FROM conversations"),
            "0,1\n");
  // The stale redacted copy is redone from content_raw: one email becomes a marker, and the
  // message is stamped with version 5.
  EXPECT_EQ(table_dump(db->conn(),
                       "SELECT content_redacted, redacted_count, redaction_version FROM messages"),
            "mail me at [REDACTED:email] please,1,5\n");
  EXPECT_EQ(table_dump(db->conn(), "SELECT count(*) FROM conversations_fts"), "1\n");
  // Upgrading reseeds the full list of twelve sources, although the old store held only codex.
  EXPECT_EQ(table_dump(db->conn(), "SELECT count(*) FROM app_sources"), "12\n");
  EXPECT_EQ(table_dump(db->conn(), "SELECT count(*) FROM sqlite_master WHERE "
                                   "name = 'idx_conv_live_source'"),
            "1\n");
}

// The live counts per source are read from an index alone, so the first
// count of a process reads a few pages, not every conversation row.
TEST(Schema, UpgradeAddsTheLiveCountIndexOnce) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  // Dropping the index reproduces a store created before it existed.
  change_new_store(p, "DROP INDEX idx_conv_live_source");  // a store from before it
  std::string after_first;
  for (int open = 0; open < 2; ++open) {
    auto db = QuorvelDb::open_read_write(p);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(table_dump(db->conn(), "SELECT name, sql FROM sqlite_master WHERE sql LIKE "
                                     "'%(soft_deleted, upstream_deleted, source_id)'"),
              "idx_conv_live_source,CREATE INDEX idx_conv_live_source "
              "ON conversations(soft_deleted, upstream_deleted, source_id)\n");
    // The dump is captured on the first pass, so the second pass checks that a second open adds
    // nothing.
    if (open == 0) after_first = schema_dump(db->conn());
    EXPECT_EQ(schema_dump(db->conn()), after_first);
    auto plan = db->conn().prepare(
        "EXPLAIN QUERY PLAN SELECT source_id, COUNT(*) FROM conversations "
        "WHERE soft_deleted = 0 AND upstream_deleted = 0 GROUP BY source_id");
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->step().value());
    // Column 3 of EXPLAIN QUERY PLAN is the detail text. "COVERING INDEX" means the count reads
    // the index without touching table rows.
    EXPECT_EQ(plan->column_text(3).value(),
              "SEARCH conversations USING COVERING INDEX idx_conv_live_source "
              "(soft_deleted=? AND upstream_deleted=?)");
  }
}

TEST(Schema, FailedUpgradeLeavesTheFileUnchanged) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  // The BLOB in content_raw makes re-redaction fail. Deleting fts_redacted_v5 forces the
  // re-redaction to run on the next open.
  change_new_store(p,
                   "INSERT INTO conversations (id,source_id,external_id,title,message_count,"
                   "first_message_at,last_message_at,content_hash,synced_at) VALUES "
                   "('c1','codex','e','t',1,0,0,'old',0);"
                   "INSERT INTO messages (conversation_id,seq,role,content_raw,content_redacted) VALUES"
                   " ('c1',0,'user',x'00ff','stale');"  // a BLOB where text belongs
                   "DELETE FROM settings WHERE key='fts_redacted_v5';");
  std::string before;
  {
    // The snapshot is taken read-only, so taking it changes nothing in the file.
    auto conn = base::sql::Connection::open(p.string(), SQLITE_OPEN_READONLY);
    before = table_dump(*conn, "SELECT id, content_hash FROM conversations") +
             table_dump(*conn, "SELECT content_redacted, redaction_version FROM messages") +
             table_dump(*conn, "SELECT key FROM settings ORDER BY key");
  }
  auto db = QuorvelDb::open_read_write(p);
  // The open must fail. The comparison below then expects hashes, messages and settings keys
  // exactly as before, so none of the upgrade's writes may remain.
  ASSERT_FALSE(db.has_value());
  auto conn = base::sql::Connection::open(p.string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(table_dump(*conn, "SELECT id, content_hash FROM conversations") +
                table_dump(*conn, "SELECT content_redacted, redaction_version FROM messages") +
                table_dump(*conn, "SELECT key FROM settings ORDER BY key"),
            before);
}

}  // namespace
}  // namespace quorvel::store
