#include <string>

#include "store/fts_index.h"
#include "store_test_util.h"

namespace quorvel::store {
namespace {

using testing::conversation;
using testing::msg;
using testing::StoreTest;

class ConversationsTest : public StoreTest {
 protected:
  std::string row(const std::string& id, const std::string& columns) {
    return dump("SELECT " + columns + " FROM conversations WHERE id = '" + id + "'");
  }
  std::string messages(const std::string& id) {
    return dump("SELECT seq, role, content_raw, content_redacted, redacted_count, created_at, "
                "redaction_version FROM messages WHERE conversation_id = '" + id + "' ORDER BY seq");
  }
  std::string fts_row(const std::string& id) {
    return dump("SELECT title_text, note_text, body_text FROM conversations_fts WHERE "
                "conversation_id = '" + id + "'");
  }
};

TEST_F(ConversationsTest, StoresRedactedMessagesAndDerivedLabels) {
  auto c = conversation(SourceId::kCodex, "abc", "  ",
                        {msg("assistant", "hello"), msg("user", "  "),
                         msg("user", "mail bob@example.com\nplease", 1500), msg("assistant", "done \n")});
  c.project_label = "proj";
  c.source_path = "/s/abc.jsonl";
  c.source_mtime_ms = 77;
  c.warnings = {"skipped_malformed_lines:2", "x\"y"};
  std::string id = import(c);
  EXPECT_EQ(id, stable_conversation_id(SourceId::kCodex, "abc"));
  EXPECT_EQ(row(id, "source_id, external_id, source_path, source_mtime_ms, source_size_bytes, title, "
                    "project_label, first_user_text, preview_text, message_count, first_message_at, "
                    "last_message_at, redacted_total, partial_warnings_json, synced_at, "
                    "upstream_deleted, length(content_hash)"),
            "codex|abc|/s/abc.jsonl|77|NULL|mail [REDACTED:email] please|proj|"
            "mail [REDACTED:email] please|done|4|1000|2000|1|"
            "[\"skipped_malformed_lines:2\",\"x\\\"y\"]|1700000000000|0|67\n");
  EXPECT_EQ(messages(id),
            "0|assistant|hello|hello|0|NULL|5\n"
            "1|user|  |  |0|NULL|5\n"
            "2|user|mail bob@example.com\nplease|mail [REDACTED:email]\nplease|1|1500|5\n"
            "3|assistant|done \n|done \n|0|NULL|5\n");
  EXPECT_EQ(fts_row(id), " mail [REDACTED:email] please proj||hello\n  \nmail [REDACTED:email]\nplease\ndone \n\n");
}

TEST_F(ConversationsTest, TitleFallsBackToFirstUserTextThenToSlugAndId) {
  struct Case {
    std::string title;
    std::vector<IngestMessage> messages;
    std::string want_title;
  } cases[] = {
      {"  A   title\n", {msg("user", "question")}, "A title"},
      {"", {msg("User", "not a user role"), msg("user", "real question")}, "real question"},
      {" \t", {msg("assistant", "only an answer")}, "codex e"},
      {"", {}, "codex e"},
      {std::string(200, 'x'), {}, std::string(140, 'x')},
      {"token sk-ant-api03-" + std::string(40, 'a'), {}, "token [REDACTED:token]"},
  };
  for (const auto& c : cases) {
    std::string id = import(conversation(SourceId::kCodex, "e", c.title, c.messages));
    EXPECT_EQ(row(id, "title"), c.want_title + "\n") << c.title;
  }
}

TEST_F(ConversationsTest, ReimportReplacesMessagesButKeepsCuration) {
  std::string id = import(conversation(SourceId::kCodex, "e", "t",
                                       {msg("user", "one"), msg("assistant", "two"), msg("user", "three")}));
  CurationUpdate edit;
  edit.display_title = std::optional<std::string>("Mine");
  edit.pinned = true;
  edit.user_note = "note";
  edit.tags = std::vector<std::string>{"a"};
  ASSERT_TRUE(db().update_conversation_curation(id, edit).has_value());
  import(conversation(SourceId::kCodex, "e", "t", {msg("assistant", "new")}));
  EXPECT_EQ(messages(id), "0|assistant|new|new|0|NULL|5\n");
  EXPECT_EQ(row(id, "display_title, pinned, user_note, tags_json, message_count"),
            "Mine|1|note|[\"a\"]|1\n");
  EXPECT_EQ(fts_row(id), "Mine t |note|new\n");
}

// A file is derived before it is stored, for the display title and note
// its conversation had then. Stored as it is, or after the user changed
// them meanwhile, the content hash and full-text row are those the stored
// rows give (as a refresh recomputes them).
TEST_F(ConversationsTest, APreparedFileIsIndexedWithTheCurationItIsStoredWith) {
  const std::string id = import(conversation(SourceId::kCodex, "e", "t", {msg("user", "one")}));
  CurationUpdate mine;
  mine.display_title = std::optional<std::string>("Mine");
  mine.user_note = "note";
  ASSERT_TRUE(db().update_conversation_curation(id, mine).has_value());
  const struct {
    const char* name;
    std::optional<std::string> edited_title;  // set between derivation and storing
    std::string want_fts;
  } cases[] = {
      {"unchanged curation", std::nullopt, "Mine t |note|one\ntwo\n"},
      {"edited meanwhile", "Theirs", "Theirs t |note|one\ntwo\n"},
  };
  for (const auto& c : cases) {
    SourceFileStamp stamp{SourceId::kCodex, "/f/e", 2, 2, c.name, "m"};
    auto prepared = db().prepare_file(
        stamp, {conversation(SourceId::kCodex, "e", "t", {msg("user", "one"), msg("assistant", "two")})},
        {});
    ASSERT_TRUE(prepared.has_value()) << prepared.error().full();
    if (c.edited_title) {
      CurationUpdate edit;
      edit.display_title = std::optional<std::string>(*c.edited_title);
      ASSERT_TRUE(db().update_conversation_curation(id, edit).has_value());
    }
    ASSERT_TRUE(db().store_file(std::move(*prepared)).has_value()) << c.name;
    EXPECT_EQ(fts_row(id), c.want_fts) << c.name;
    const std::string stored_hash = row(id, "content_hash");
    ASSERT_TRUE(refresh_index(conn(), id, IndexMode::kRefresh).has_value());
    EXPECT_EQ(row(id, "content_hash"), stored_hash) << c.name;
    EXPECT_EQ(fts_row(id), c.want_fts) << c.name;
    ASSERT_TRUE(db().update_conversation_curation(id, mine).has_value());
  }
}

TEST_F(ConversationsTest, ReimportNeverRevivesASoftDeletedConversation) {
  auto c = conversation(SourceId::kCursor, "e", "t", {msg("user", "hello")});
  std::string id = import(c);
  ASSERT_TRUE(db().soft_delete_conversation(id).has_value());
  c.messages.push_back(msg("assistant", "again"));
  import(c);
  EXPECT_EQ(row(id, "soft_deleted, message_count"), "1|2\n");
  EXPECT_EQ(fts_row(id), "");
  EXPECT_FALSE(db().get_conversation_summary(id)->has_value());
}

TEST_F(ConversationsTest, ImportWritesTheStampEvenWithoutConversations) {
  SourceFileStamp stamp{SourceId::kClaudeCode, "/p/a.jsonl", 10, 20, "content", "meta"};
  ASSERT_TRUE(db().import_file(stamp, {}, {}).has_value());
  EXPECT_EQ(dump("SELECT * FROM source_files"),
            "claude_code|/p/a.jsonl|10|20|content|meta|1700000000000\n");
  EXPECT_TRUE(db().file_matches(stamp).value());
  EXPECT_TRUE(db().file_stamp_matches(SourceId::kClaudeCode, "/p/a.jsonl", 10, 20, "meta").value());

  SourceFileStamp changed = stamp;
  changed.content_blake3 = "other";
  EXPECT_FALSE(db().file_matches(changed).value());
  EXPECT_TRUE(db().file_stamp_matches(SourceId::kClaudeCode, "/p/a.jsonl", 10, 20, "meta").value());
  for (auto [source, path, mtime, size, meta] :
       {std::tuple{SourceId::kCodex, "/p/a.jsonl", 10, 20, "meta"},
        {SourceId::kClaudeCode, "/p/b.jsonl", 10, 20, "meta"},
        {SourceId::kClaudeCode, "/p/a.jsonl", 11, 20, "meta"},
        {SourceId::kClaudeCode, "/p/a.jsonl", 10, 21, "meta"},
        {SourceId::kClaudeCode, "/p/a.jsonl", 10, 20, "other"}}) {
    EXPECT_FALSE(db().file_stamp_matches(source, path, mtime, size, meta).value()) << path << mtime;
  }

  clock_.advance_ms(5);
  changed.mtime_ms = 11;
  ASSERT_TRUE(db().import_file(changed, {}, {}).has_value());
  EXPECT_EQ(dump("SELECT * FROM source_files"),
            "claude_code|/p/a.jsonl|11|20|other|meta|1700000000005\n");
}

TEST_F(ConversationsTest, AFailedImportLeavesNoConversationAndTheOldStamp) {
  SourceFileStamp stamp{SourceId::kCodex, "/p/a.jsonl", 10, 20, "old", "meta"};
  ASSERT_TRUE(db().import_file(stamp, {}, {}).has_value());
  exec("CREATE TEMP TRIGGER inject_failure BEFORE INSERT ON messages WHEN NEW.content_raw = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  SourceFileStamp next = stamp;
  next.content_blake3 = "new";
  auto result = db().import_file(
      next,
      {conversation(SourceId::kCodex, "good", "t", {msg("user", "fine")}),
       conversation(SourceId::kCodex, "bad", "t", {msg("user", "boom")})},
      {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "injected failure");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(dump("SELECT count(*) FROM conversations"), "0\n");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations_fts"), "0\n");
  EXPECT_EQ(dump("SELECT content_blake3 FROM source_files"), "old\n");
}

TEST_F(ConversationsTest, SessionMapAndMetadataOnlyEntries) {
  SessionMap sessions;
  sessions["gone"].metadata.deleted = true;
  sessions["seed"].metadata.deleted = true;
  auto gone = conversation(SourceId::kCodex, "gone", "t", {msg("user", "x")});
  auto seed = conversation(SourceId::kCodex, "seed", "From the index", {});
  seed.warnings = {kMetadataPreviewOnly};
  SourceFileStamp stamp{SourceId::kCodex, "/idx", 1, 1, "c", "m"};
  ASSERT_TRUE(db().import_file(stamp, {gone, seed}, sessions).has_value());
  EXPECT_EQ(dump("SELECT external_id, upstream_deleted, title FROM conversations ORDER BY external_id"),
            "gone|1|t\nseed|0|From the index\n");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations_fts"), "1\n");

  // A seeded conversation is never overwritten by another index entry.
  seed.title = "Another title";
  ASSERT_TRUE(db().import_file(stamp, {seed}, {}).has_value());
  EXPECT_EQ(row(stable_conversation_id(SourceId::kCodex, "seed"), "title"), "From the index\n");
}

TEST_F(ConversationsTest, SeedMetadataWritesOnlyAnUnknownId) {
  auto c = conversation(SourceId::kGemini, "g", "First", {msg("user", "hi")});
  auto tx = base::sql::Transaction::begin(conn(), base::sql::TxMode::kImmediate);
  ASSERT_TRUE(tx.has_value());
  auto id = db().seed_metadata_in(conn(), c);
  ASSERT_TRUE(id.has_value());
  c.title = "Second";
  c.messages.push_back(msg("assistant", "more"));
  clock_.advance_ms(1);
  EXPECT_EQ(db().seed_metadata_in(conn(), c).value(), *id);
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(row(*id, "title, message_count, synced_at"), "First|1|1700000000000\n");
}

TEST_F(ConversationsTest, ImportLinksAConversationCarryingAHandoffId) {
  std::string origin = import(conversation(SourceId::kCodex, "origin", "Origin", {msg("user", "x")}));
  ASSERT_TRUE(db().record_handoff_event("hf_0123456789", origin, SourceId::kClaudeCode, "push",
                                        ReleaseLocale::kEn, true, true)
                  .has_value());
  clock_.advance_ms(3'600'000);  // long past any match by time
  auto late = conversation(SourceId::kClaudeCode, "late",  "t",
                           {msg("user", "a"), msg("user", "b"), msg("user", "c"), msg("user", "d"),
                            msg("user", "hf_0123456789")});
  auto gone = conversation(SourceId::kClaudeCode, "gone", "t", {msg("user", "hf_0123456789")});
  SessionMap sessions;
  sessions["gone"].metadata.deleted = true;
  import(late);
  import(gone, sessions);
  EXPECT_EQ(dump("SELECT count(*) FROM task_thread_items"), "0\n");

  auto target = conversation(SourceId::kClaudeCode, "target", "t",
                             {msg("user", "a"), msg("assistant", "see hf_0123456789.")});
  std::string id = import(target);
  EXPECT_EQ(dump("SELECT conversation_id, position FROM task_thread_items ORDER BY position"),
            origin + "|0\n" + id + "|1\n");
}

TEST_F(ConversationsTest, MarkUpstreamDeletedDropsIndexAndStampOnce) {
  auto c = conversation(SourceId::kCodex, "e", "t", {msg("user", "hello")});
  c.source_path = "/p/e.jsonl";
  std::string id = import(c);
  import(conversation(SourceId::kCodex, "other", "t", {msg("user", "x")}));
  ASSERT_TRUE(db().mark_upstream_deleted(SourceId::kCodex, "e").has_value());
  EXPECT_EQ(row(id, "upstream_deleted"), "1\n");
  EXPECT_EQ(fts_row(id), "");
  EXPECT_EQ(dump("SELECT source_path FROM source_files ORDER BY 1"), "/f/other\n");

  // Already marked, or never stored: nothing changes.
  exec("INSERT INTO source_files VALUES ('codex','/p/e.jsonl',1,1,'c','m',0)");
  ASSERT_TRUE(db().mark_upstream_deleted(SourceId::kCodex, "e").has_value());
  ASSERT_TRUE(db().mark_upstream_deleted(SourceId::kCodex, "never").has_value());
  EXPECT_EQ(dump("SELECT count(*) FROM source_files"), "2\n");

  // Stored again with the flag off, it is live again.
  import(c);
  EXPECT_EQ(row(id, "upstream_deleted"), "0\n");
  EXPECT_EQ(fts_row(id), " t ||hello\n");
}

// --- Web chat captures ------------------------------------------------------

void keep_range(IngestConversation& c, size_t from, size_t n) {
  c.messages = std::vector<IngestMessage>(c.messages.begin() + from, c.messages.begin() + from + n);
}

class WebCaptureTest : public ConversationsTest {
 protected:
  // Ten untimed stored messages, source time 5000, last message at 2000.
  static IngestConversation stored_copy(const std::string& external_id) {
    std::vector<IngestMessage> ms;
    for (int i = 0; i < 10; ++i) {
      ms.push_back(msg(i % 2 ? "assistant" : "user", "message " + std::to_string(i)));
    }
    auto c = conversation(SourceId::kChatgpt, external_id, "Web chat", ms);
    c.source_mtime_ms = 5000;
    return c;
  }
  // The message rows a full write of `c` leaves (texts without secrets).
  static std::string rows_of(const IngestConversation& c) {
    std::string out;
    for (size_t i = 0; i < c.messages.size(); ++i) {
      const auto& m = c.messages[i];
      std::string at = m.created_at ? std::to_string(*m.created_at) : "NULL";
      out += std::to_string(i) + "|" + m.role + "|" + m.text + "|" + m.text + "|0|" + at + "|5\n";
    }
    return out;
  }
  struct State {
    std::string messages, title, synced_at, times, rest;
    bool operator==(const State&) const = default;
  };
  State state(const std::string& id) {
    return {messages(id), row(id, "title"), row(id, "synced_at"),
            row(id, "last_message_at, source_mtime_ms"),
            row(id, "message_count, project_label, first_user_text, preview_text, "
                    "redacted_total, upstream_deleted, soft_deleted")};
  }
  friend void PrintTo(const State& s, std::ostream* os) {
    *os << "{messages:\n" << s.messages << "title: " << s.title << "synced_at: " << s.synced_at
        << "times: " << s.times << "rest: " << s.rest << "}";
  }
};

TEST_F(WebCaptureTest, MergeRulesKeepTheFullerCopy) {
  enum Outcome { kUnchanged, kTitleOnly, kTimesOnly, kFullWrite };
  using C = IngestConversation;
  struct Case {
    const char* name;
    void (*change)(C&);
    Outcome want;
    const char* title;  // the title afterwards
  } cases[] = {
      {"older capture", [](C& c) { c.messages = {msg("user", "other")}; c.source_mtime_ms = 4999; },
       kUnchanged, "Web chat"},
      {"title probe",
       [](C& c) { c.title = " Fresh title "; c.messages = {msg("user", "\n Fresh title, and more")}; },
       kTitleOnly, "Fresh title"},
      {"timed probe", [](C& c) { c.title = "message"; c.messages = {msg("user", "message 0x", 1)}; },
       kFullWrite, "message"},
      {"first three", [](C& c) { c.title = "Renamed"; keep_range(c, 0, 3); }, kTitleOnly, "Renamed"},
      {"three in the middle", [](C& c) { c.title = "Renamed"; keep_range(c, 4, 3); }, kTitleOnly,
       "Renamed"},
      {"three in the middle, timed", [](C& c) { keep_range(c, 4, 3); c.messages[1].created_at = 1; },
       kFullWrite, "Web chat"},
      {"three, not a run", [](C& c) { keep_range(c, 0, 3); c.messages[2].text = "edited"; },
       kFullWrite, "Web chat"},
      {"no messages", [](C& c) { c.title = "Renamed"; c.messages.clear(); }, kTitleOnly, "Renamed"},
      {"twelve messages",
       [](C& c) { c.messages.push_back(msg("user", "10")); c.messages.push_back(msg("assistant", "11")); },
       kFullWrite, "Web chat"},
      {"same copy, newer", [](C& c) { c.last_message_at = 3000; c.source_mtime_ms = 6000; },
       kTimesOnly, "Web chat"},
      {"same copy, not newer", [](C& c) { c.source_mtime_ms = 6000; }, kUnchanged, "Web chat"},
      {"same copy, no source time",
       [](C& c) { c.last_message_at = 3000; c.source_mtime_ms.reset(); }, kUnchanged, "Web chat"},
      {"same count, other text", [](C& c) { c.messages[9].text = "changed"; }, kFullWrite, "Web chat"},
      {"same copy, new title", [](C& c) { c.title = "Renamed"; }, kFullWrite, "Renamed"},
      {"same copy, project label", [](C& c) { c.project_label = "p"; }, kFullWrite, "Web chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_ms(kStart);
    std::string id = capture(stored_copy(c.name));
    const State before = state(id);
    IngestConversation incoming = stored_copy(c.name);
    c.change(incoming);
    clock_.advance_ms(10);
    capture(incoming);
    const State after = state(id);
    State want = before;
    switch (c.want) {
      case kUnchanged:
        break;
      case kTitleOnly:
        want.title = std::string(c.title) + "\n";
        want.synced_at = "1700000000010\n";
        break;
      case kTimesOnly:
        want.times = "3000|6000\n";
        break;
      case kFullWrite:
        want = after;
        EXPECT_EQ(after.messages, rows_of(incoming));
        EXPECT_EQ(after.title, std::string(c.title) + "\n");
        EXPECT_EQ(after.synced_at, "1700000000010\n");
        break;
    }
    EXPECT_EQ(after, want);
  }
}

TEST_F(WebCaptureTest, TitleUpdateReindexesAndDeletedCopiesStayOutOfTheIndex) {
  std::string id = capture(stored_copy("w"));
  auto probe = stored_copy("w");
  probe.title = "Fresh";
  keep_range(probe, 0, 2);
  const std::string hash = row(id, "content_hash");
  capture(probe);
  EXPECT_EQ(fts_row(id).substr(0, 8), " Fresh |");
  EXPECT_NE(row(id, "content_hash"), hash);

  ASSERT_TRUE(db().soft_delete_conversation(id).has_value());
  auto longer = stored_copy("w");
  longer.messages.push_back(msg("user", "one more"));
  capture(longer);
  EXPECT_EQ(row(id, "soft_deleted, message_count"), "1|11\n");
  EXPECT_EQ(fts_row(id), "");

  // A stale full-text row of a deleted copy is dropped by the next capture,
  // even one that writes nothing else.
  exec("INSERT INTO conversations_fts(rowid, conversation_id, source_id, title_text, note_text, "
       "body_text) SELECT fts_rowid, conversation_id, 'chatgpt', 'stale', '', '' FROM "
       "conversations_fts_map WHERE conversation_id = '" + id + "'");
  auto older = stored_copy("w");
  older.source_mtime_ms = 1;
  capture(older);
  EXPECT_EQ(fts_row(id), "");
}

}  // namespace
}  // namespace quorvel::store
