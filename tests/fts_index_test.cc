/*
 * Tests the full-text index kept beside each stored conversation: refresh_index rebuilding a
 * conversation's index row and content hash, ContentHasher, redacted_list, and the redaction
 * upgrade that QuorvelDb runs when opening an older store read-write. Most tests import through
 * the StoreTest fixture, edit rows with plain SQL, call refresh_index and compare dumped rows.
 * Each expectation therefore shows what the index and the hash take from the tables. The upgrade
 * tests build a store file from an SQL fixture and check what opening it changes, and that a
 * failed upgrade changes nothing.
 */
#include "store/fts_index.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "store_test_util.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing::conversation;
using testing::msg;
using testing::StoreTest;

// The hash of title "t" with one user message "hi". The "v2:" prefix appears in every stored hash,
// which the upgrade test checks through its first three characters.
constexpr const char* kGoldenHash =
    "v2:137ec791e55afb505ecae4d1f37482cac3d27919b19a5fff0bc696254854bd0c";

class FtsIndexTest : public StoreTest {
 protected:
  // The dumped column ends in a newline, hence the added "\n" when comparing with kGoldenHash.
  std::string hash(const std::string& id) {
    return dump("SELECT content_hash FROM conversations WHERE id = '" + id + "'");
  }
  // Any failure of refresh_index stops the test with the error's full text.
  void refresh(const std::string& id, IndexMode mode = IndexMode::kRefresh) {
    auto s = refresh_index(conn(), id, mode);
    ASSERT_TRUE(s.has_value()) << s.error().full();
  }
  // The index columns are shown with "|" between them, and body_text keeps its own newlines.
  std::string fts(const std::string& id) {
    return dump("SELECT rowid, source_id, title_text, note_text, body_text FROM conversations_fts "
                "WHERE conversation_id = '" + id + "'");
  }
};

// Hashing the imported conversation's values directly must give the text the import stores and
// get_conversation_content_hash returns. Any change in hashing breaks all three checks at once.
TEST_F(FtsIndexTest, GoldenContentHash) {
  ContentHasher h("t", "", "", 1);
  h.add_message("user", "hi");
  EXPECT_EQ(h.finish(), kGoldenHash);

  std::string id = import(conversation(SourceId::kCodex, "e", "t", {msg("user", "hi")}));
  EXPECT_EQ(hash(id), std::string(kGoldenHash) + "\n");
  EXPECT_EQ(db().get_conversation_content_hash(id).value(), kGoldenHash);
}

// Each case runs in a savepoint, refreshes and is rolled back, so every case is compared against
// the same base hash. The list separates fields that feed the hash (note, non-empty display title,
// title, message count) from curation, source and time fields that do not.
TEST_F(FtsIndexTest, HashCoversTextsAndCountButNotCurationOrPlace) {
  std::string id = import(conversation(SourceId::kCodex, "e", "t", {msg("user", "hi")}));
  const std::string base = hash(id);
  struct Case {
    const char* change;
    bool changes_hash;
  } cases[] = {
      {"tags_json = '[\"x\"]'", false},
      {"pinned = 1, favorited = 1, archived = 1", false},
      {"project_label = 'p'", false},
      {"source_id = 'cursor', external_id = 'z', source_path = '/x'", false},
      {"first_message_at = 5, last_message_at = 6, synced_at = 7", false},
      {"user_note = 'n'", true},
      {"display_title = 'd'", true},
      {"display_title = ''", false},  // an empty display title hashes like none
      {"title = 'u'", true},
      {"message_count = 2", true},
  };
  for (const auto& c : cases) {
    exec("SAVEPOINT s; UPDATE conversations SET " + std::string(c.change) + " WHERE id = '" + id + "'");
    refresh(id);
    EXPECT_EQ(hash(id) != base, c.changes_hash) << c.change;
    exec("ROLLBACK TO s; RELEASE s");
  }
  // These updates have no WHERE clause, so they change every message, which here is only the one
  // imported.
  for (const char* change : {"role = 'assistant'", "content_redacted = 'ho'"}) {
    exec("SAVEPOINT s; UPDATE messages SET " + std::string(change));
    refresh(id);
    EXPECT_NE(hash(id), base) << change;
    exec("ROLLBACK TO s; RELEASE s");
  }
}

// title_text joins the display title, title and project label with spaces, for example " T
// [REDACTED:email] " before curation and "D T [REDACTED:email] P" after. body_text puts each
// redacted message on its own line.
TEST_F(FtsIndexTest, RowTextsAndLifecycleOfTheIndexRow) {
  std::string id = import(conversation(SourceId::kCodex, "e", "T x@y.example",
                                       {msg("user", "a"), msg("assistant", "b@c.example")}));
  EXPECT_EQ(fts(id), "1|codex| T [REDACTED:email] ||a\n[REDACTED:email]\n");
  exec("UPDATE conversations SET display_title = 'D', project_label = 'P', "
       "user_note = 'call 13812345678' WHERE id = '" + id + "'");
  refresh(id);
  EXPECT_EQ(fts(id), "1|codex|D T [REDACTED:email] P|call [REDACTED:phone]|a\n[REDACTED:email]\n");

  // Not live: a new hash, no index row, and the map row is kept for later.
  const std::string live_hash = hash(id);
  // A soft-deleted conversation loses its index row, and its hash differs from the live one.
  exec("UPDATE conversations SET soft_deleted = 1, user_note = '' WHERE id = '" + id + "'");
  refresh(id);
  EXPECT_EQ(fts(id), "");
  EXPECT_NE(hash(id), live_hash);
  import(conversation(SourceId::kCodex, "other", "o", {}));
  exec("UPDATE conversations SET soft_deleted = 0 WHERE id = '" + id + "'");
  refresh(id);
  EXPECT_EQ(fts(id).substr(0, 2), "1|");

  // An id that is not stored: nothing written, not even a map row.
  refresh("conv_missing");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations_fts_map WHERE conversation_id = 'conv_missing'"),
            "0\n");
}

// Storing a conversation indexes the texts it holds; reading them back from
// the stored rows gives the same row and hash.
TEST_F(FtsIndexTest, ImportIndexesAsARefreshWould) {
  struct Case {
    const char* name;
    std::vector<IngestMessage> messages;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {"none", {}, false},
      {"secrets", {msg("user", "mail x@y.example"), msg("assistant", "key sk-proj-abcdefghijklmnopqrstuvwxyz123456")}, false},
      {"empty texts", {msg("user", ""), msg("assistant", "a"), msg("user", ""), msg("user", "b")}, false},
      {"deleted upstream", {msg("user", "gone"), msg("assistant", "too")}, true},
  };
  // Each case records the stored hash and row, then refreshes and expects both unchanged. Import
  // and refresh must therefore agree on redaction, empty messages and deletion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionMap sessions;
    // Marking the session deleted upstream makes the import store the conversation without an
    // index row.
    if (c.deleted) sessions[c.name].metadata.deleted = true;
    std::string id = import(conversation(SourceId::kCodex, c.name, "t", c.messages), sessions);
    const std::string stored_hash = hash(id), stored_row = fts(id);
    EXPECT_EQ(stored_row.empty(), c.deleted);
    refresh(id);
    EXPECT_EQ(hash(id), stored_hash);
    EXPECT_EQ(fts(id), stored_row);
  }
}

TEST_F(FtsIndexTest, RewriteReRedactsEveryMessageAndItsLabels) {
  std::string id = import(conversation(SourceId::kCodex, "e", "t",
                                       {msg("assistant", "to a@b.example"), msg("user", " "),
                                        msg("assistant", "")}));
  // Stale values and version 0 show which fields a rewrite recomputes.
  exec("UPDATE messages SET content_redacted = 'stale', redacted_count = 0, redaction_version = 0;"
       "UPDATE conversations SET first_user_text = 'stale', preview_text = 'stale', redacted_total = 0");
  // kRewrite redacts every message again from its raw text; each message gets redaction_version 5
  // and its own count, and the total becomes 1. The only user message is a single space, so
  // first_user_text comes out empty while preview_text takes the assistant's redacted text.
  refresh(id, IndexMode::kRewrite);
  EXPECT_EQ(dump("SELECT seq, content_redacted, redacted_count, redaction_version FROM messages ORDER BY seq"),
            "0|to [REDACTED:email]|1|5\n1| |0|5\n2||0|5\n");
  EXPECT_EQ(dump("SELECT first_user_text, preview_text, redacted_total FROM conversations"),
            "|to [REDACTED:email]|1\n");
}

// A blob in content_raw still passes kRefresh but fails kRewrite, which redacts content_raw again.
// A blob in role fails either mode.
TEST_F(FtsIndexTest, AMessageOfTheWrongTypeFailsTheRefresh) {
  std::string id = import(conversation(SourceId::kCodex, "e", "t", {msg("user", "hi")}));
  exec("UPDATE messages SET content_raw = x'00'");
  EXPECT_TRUE(refresh_index(conn(), id, IndexMode::kRefresh).has_value());
  EXPECT_FALSE(refresh_index(conn(), id, IndexMode::kRewrite).has_value());
  exec("UPDATE messages SET content_raw = 'hi', role = x'75'");
  EXPECT_FALSE(refresh_index(conn(), id, IndexMode::kRefresh).has_value());
}

// Missing, upstream-deleted and soft-deleted conversations all read as no hash rather than as an
// error.
TEST_F(FtsIndexTest, ContentHashIsReadForLiveConversationsOnly) {
  std::string id = import(conversation(SourceId::kCodex, "e", "t", {msg("user", "hi")}));
  EXPECT_EQ(db().get_conversation_content_hash("conv_missing").value(), std::nullopt);
  exec("UPDATE conversations SET upstream_deleted = 1");
  EXPECT_EQ(db().get_conversation_content_hash(id).value(), std::nullopt);
  exec("UPDATE conversations SET upstream_deleted = 0, soft_deleted = 1");
  EXPECT_EQ(db().get_conversation_content_hash(id).value(), std::nullopt);
}

// Each string of a valid array comes back redacted. Anything else, including an empty string,
// trailing text or a non-string element, decodes to an empty list.
TEST(RedactedList, DecodesOnlyAnArrayOfStrings) {
  using V = std::vector<std::string>;
  EXPECT_EQ(redacted_list(R"(["a", "mail x@y.example"])"), (V{"a", "mail [REDACTED:email]"}));
  EXPECT_EQ(redacted_list(" [] "), V{});
  for (const char* bad : {"not json", "[1, 2]", R"(["a", 1])", R"({"a": "b"})", R"(["a"] x)", "\"a\"", ""}) {
    EXPECT_EQ(redacted_list(bad), V{}) << bad;
  }
}

// --- The once-per-store upgrade ---------------------------------------------

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the older store of the fixture at `path`; `extra` runs after it.
void write_older_store(const fs::path& path, const std::string& extra = "") {
  // The fixture SQL and `extra` run in one exec on a new file, which is then limited to owner read
  // and write.
  auto conn =
      base::sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(conn.has_value());
  std::string fixture = read_bytes(fs::path(QUORVEL_TEST_DATA) / "store" / "older_store.sql");
  ASSERT_FALSE(fixture.empty());
  auto s = conn->exec(fixture + extra);
  ASSERT_TRUE(s.has_value()) << s.error().full();
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

// Everything the upgrade may touch.
std::string store_dump(base::sql::Connection& conn) {
  using testing::dump_rows;
  // Each query is ordered, so two dumps of the same content compare equal byte for byte.
  return dump_rows(conn, "SELECT * FROM conversations ORDER BY id") +
         dump_rows(conn, "SELECT * FROM messages ORDER BY id") +
         dump_rows(conn, "SELECT rowid, * FROM conversations_fts ORDER BY rowid") +
         dump_rows(conn, "SELECT * FROM settings ORDER BY key");
}

TEST(RedactionUpgrade, AnOlderStoreIsReRedactedAndReIndexedOnce) {
  using testing::dump_rows;
  auto tmp = testing::make_temp_dir();
  fs::path path = tmp.path() / "quorvel.db";
  write_older_store(path);
  {
    // This handle closes at the end of the block, before the second open.
    auto db = QuorvelDb::open_read_write(path);
    ASSERT_TRUE(db.has_value()) << db.error().full();
    auto& conn = db->conn();
    EXPECT_EQ(dump_rows(conn, "SELECT conversation_id, seq, content_redacted, redacted_count, "
                              "redaction_version FROM messages ORDER BY conversation_id, seq"),
              "cloud|0|first|0|5\n"
              "cloud|1|second|0|5\n"
              "gone|0|mail [REDACTED:email]|1|5\n"
              "local|0|Hello|0|5\n"
              "local|1|key is [REDACTED:token], call [REDACTED:phone]|2|5\n"
              "local|2| |0|5\n"
              "untimed|0|no time|0|5\n");
    // Cloud source times come from the newest message time; local ones stay.
    EXPECT_EQ(dump_rows(conn, "SELECT id, source_mtime_ms, redacted_total, first_user_text, "
                              "preview_text, upstream_deleted, substr(content_hash, 1, 3) "
                              "FROM conversations ORDER BY id"),
              "cloud|300|0|first|second|0|v2:\n"
              "gone|NULL|1|mail [REDACTED:email]|mail [REDACTED:email]|0|v2:\n"
              "local|10|2|key is [REDACTED:token], call [REDACTED:phone]|"
              "key is [REDACTED:token], call [REDACTED:phone]|0|v2:\n"
              "untimed|NULL|0|no time|no time|0|v2:\n");
    // The stale rows are gone; every live conversation has its row.
    EXPECT_EQ(dump_rows(conn, "SELECT conversation_id, title_text, note_text, body_text FROM "
                              "conversations_fts ORDER BY conversation_id"),
              "cloud| Web ||first\nsecond\n"
              "local|My deploy Deploy infra|ask [REDACTED:email]|"
              "Hello\nkey is [REDACTED:token], call [REDACTED:phone]\n \n"
              "untimed| Web 2 ||no time\n");
    // The setting marks the upgrade as done for this store.
    EXPECT_EQ(dump_rows(conn, "SELECT value_json FROM settings WHERE key = 'fts_redacted_v5'"),
              "true\n");
    // Overwriting after the upgrade leaves a mark: if the second open ran the upgrade again,
    // 'kept' would be replaced.
    ASSERT_TRUE(conn.exec("UPDATE messages SET content_redacted = 'kept' WHERE conversation_id = 'cloud'"));
  }
  // The marker stops a second run.
  auto db = QuorvelDb::open_read_write(path);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(dump_rows(db->conn(), "SELECT DISTINCT content_redacted FROM messages WHERE "
                                  "conversation_id = 'cloud'"),
            "kept\n");
}

TEST(RedactionUpgrade, AFailureLeavesTheFileUnchanged) {
  auto tmp = testing::make_temp_dir();
  fs::path path = tmp.path() / "quorvel.db";
  // The last conversation holds a message whose raw text is not text.
  write_older_store(path,
                    "INSERT INTO conversations (id, source_id, external_id, title, message_count, "
                    "first_message_at, last_message_at, content_hash, synced_at) VALUES "
                    "('zz', 'codex', 'z', 'Z', 1, 0, 0, '', 0);"
                    "INSERT INTO messages (conversation_id, seq, role, content_raw, content_redacted) "
                    "VALUES ('zz', 0, 'user', x'00ff', 'stale');"
                    "PRAGMA wal_checkpoint(TRUNCATE);");
  // The wal_checkpoint(TRUNCATE) in `extra` moved all written pages into the main file, so its
  // bytes cover the whole store.
  std::string before_bytes = read_bytes(path);
  std::string before;
  {
    // The read-only connection closes at the end of its scope, before the upgrade is attempted.
    auto conn = base::sql::Connection::open(path.string(), SQLITE_OPEN_READONLY);
    before = store_dump(*conn);
  }
  // The open must fail on the blob message, and neither the file's bytes nor its dumped rows may
  // differ from before.
  auto db = QuorvelDb::open_read_write(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(read_bytes(path), before_bytes);
  auto conn = base::sql::Connection::open(path.string(), SQLITE_OPEN_READONLY);
  EXPECT_EQ(store_dump(*conn), before);
}

}  // namespace
}  // namespace quorvel::store
