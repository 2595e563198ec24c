/*
 * Tests Scanner::import, which stores one source file into the store, by checking the report
 * counters and the rows it leaves in conversations and source_files. ImportTest copies a fixture
 * tree to a fresh root, opens that root as a directory descriptor and builds a Scanner over them
 * that writes to report_. Tests then change the file, or the store through a second Scanner or
 * connection, from inside the after_read hook or the derive hook. This shows how import reacts to
 * a file that changes while it is read, or to content that another scan stores at the same moment.
 * Other tests cover files refused before reading, index entries that have no transcript, Zstandard
 * ids, the fixed metadata hash form and the words that name each skip cause.
 */
#include "sources/source_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <utility>

#include "base/hash.h"
#include "base/safe_open.h"
#include "source_test_util.h"
#include "sources/session_index.h"
#include "store_test_util.h"

namespace quorvel::sources {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// One rollout file that holds two conversations, so a single import adds two rows.
constexpr const char* kCodexFile =
    "sessions/2025/01/02/rollout-2025-01-02T03-04-05-sess.jsonl";

class ImportTest : public testing::StoreTest {
 protected:
  // A copy of the fixture tree of `source` as the source root.
  Scanner& scanner_for(store::SourceId source, std::string_view fixture_dir = "") {
    root_ = dir_.path() / "root";
    if (!fixture_dir.empty()) {
      fs::copy(testing::source_fixture(fixture_dir), root_, fs::copy_options::recursive);
    }
    fs::create_directories(root_);
    auto fd = base::open_directory(root_);
    EXPECT_TRUE(fd.has_value()) << fd.error().full();
    root_fd_ = std::move(*fd);
    // The three trailing members are left empty. The report is report_ itself, so counts() sees
    // every import this scanner makes.
    scanner_.emplace(Scanner{db(), source, root_, root_fd_.get(), report_, {}, {}, {}});
    return *scanner_;
  }

  // fallback becomes the external id when the content names none; in the first test the rollout's
  // second conversation is stored under it. hint replaces the project label.
  Status import(const fs::path& relative, std::string_view fallback,
                const std::optional<std::string>& hint = std::nullopt) {
    return scanner_->import(relative, fallback, hint);
  }

  // The counters add up over every import of the test, so each expectation includes the earlier
  // calls.
  std::string counts() const {
    return fmt::format("added {} unchanged {}", report_.added_or_updated,
                       report_.skipped_unchanged);
  }

  fs::path root_;
  base::UniqueFd root_fd_;
  store::ScanReport report_;
  std::optional<Scanner> scanner_;
};

// Decides "unchanged" from the stored stamp without reading the file: reads counts the calls of
// after_read.
TEST_F(ImportTest, UnchangedFilesAreNotReadAgain) {
  Scanner& s = scanner_for(store::SourceId::kCodex, "codex");
  int reads = 0;
  s.after_read = [&] { ++reads; };
  ASSERT_TRUE(import(kCodexFile, "rollout-2025-01-02T03-04-05-sess"));
  // One file, two conversations.
  EXPECT_EQ(counts(), "added 2 unchanged 0");
  // source_path is stored as the absolute path under root_, for both conversations of the file.
  EXPECT_EQ(dump("SELECT external_id, project_label, message_count, source_path = '" +
                 (root_ / kCodexFile).string() + "' FROM conversations ORDER BY external_id"),
            "0194a1b2-sess-alpha|alpha|3|1\nrollout-2025-01-02T03-04-05-sess|NULL|1|1\n");
  const fs::path file = root_ / kCodexFile;
  const std::string content = testing::read_file(file);
  // One source_files row per file, whatever its conversation count: size in bytes, the BLAKE3 hex
  // of the bytes read, and a 64-character metadata hash.
  EXPECT_EQ(dump("SELECT source_id, size_bytes, content_blake3 = '" + base::blake3_hex(content) +
                 "', length(meta_hash) FROM source_files"),
            "codex|" + std::to_string(content.size()) + "|1|64\n");

  // An unchanged file adds 1 to skipped_unchanged for the file, not 2 for its conversations, and
  // reads stays 1.
  ASSERT_TRUE(import(kCodexFile, "rollout-2025-01-02T03-04-05-sess"));
  EXPECT_EQ(counts(), "added 2 unchanged 1");
  EXPECT_EQ(reads, 1);

  // A touch without a change of bytes is read and stored again, once.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1800000000, 5000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  ASSERT_TRUE(import(kCodexFile, "rollout-2025-01-02T03-04-05-sess"));
  // The new mtime changes the stamp, so the file is read and both conversations are counted again
  // (2 + 2 = 4), even though its bytes are the same.
  EXPECT_EQ(counts(), "added 4 unchanged 1");
  EXPECT_EQ(dump("SELECT mtime_ms FROM source_files"), "1800000000005\n");
  ASSERT_TRUE(import(kCodexFile, "rollout-2025-01-02T03-04-05-sess"));
  EXPECT_EQ(counts(), "added 4 unchanged 2");
  EXPECT_EQ(reads, 2);
}

// The hook appends a line after the bytes are read, so what was read no longer matches the file.
// Import refuses it with "changing source" and stores neither conversations nor a stamp.
TEST_F(ImportTest, FileGrowingWhileReadIsRefusedThenImported) {
  Scanner& s = scanner_for(store::SourceId::kClaudeCode, "claude_code");
  const fs::path rel = "projects/-work-app/5f0c2a4e-8b1d-4c3e-9f7a-1d2e3f4a5b6c.jsonl";
  s.after_read = [&] {
    std::ofstream(root_ / rel, std::ios::app)
        << R"({"type":"user","sessionId":"s1","message":{"content":"appended"}})" "\n";
  };
  auto r = import(rel, "5f0c2a4e-8b1d-4c3e-9f7a-1d2e3f4a5b6c");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "changing source");
  EXPECT_EQ(dump("SELECT count(*) FROM conversations UNION ALL SELECT count(*) FROM source_files"),
            "0\n0\n");
  EXPECT_EQ(counts(), "added 0 unchanged 0");

  s.after_read = nullptr;
  // The line appended during the refused attempt stays in the file, so s1 now has 4 messages.
  ASSERT_TRUE(import(rel, "5f0c2a4e-8b1d-4c3e-9f7a-1d2e3f4a5b6c"));
  EXPECT_EQ(counts(), "added 2 unchanged 0");
  EXPECT_EQ(dump("SELECT message_count FROM conversations WHERE external_id='s1'"), "4\n");
}

TEST_F(ImportTest, ContentAlreadyStoredByAnotherScan) {
  Scanner& s = scanner_for(store::SourceId::kCursor, "cursor");
  const fs::path rel = "projects/shop/agent-transcripts/a41c.jsonl";
  // While this scan reads the file, another scan on the same store imports it.
  store::ScanReport other_report;
  // A second Scanner on the same store, root and descriptor, with its own report. It stands for a
  // concurrent scan.
  Scanner other{db(), store::SourceId::kCursor, root_, root_fd_.get(), other_report, {}, {}, {}};
  // The other scan imports and stores the file in the middle of this import, after this one has
  // read it.
  s.after_read = [&] { ASSERT_TRUE(other.import(rel, "a41c", "shop")); };
  ASSERT_TRUE(import(rel, "a41c", "shop"));
  EXPECT_EQ(other_report.added_or_updated, 1u);
  // This import then finds the content already stored: it counts it as unchanged and adds nothing.
  EXPECT_EQ(counts(), "added 0 unchanged 1");
  // The project hint replaces the label.
  EXPECT_EQ(dump("SELECT project_label FROM conversations"), "shop\n");
}

// Two scans at once, each on its own connection: while this one derives
// what it read, the other stores the same file. A newer state stored by the
// other stays (this scan's older rows are not written over it); an older
// one is replaced.
TEST_F(ImportTest, AnOlderStateNeverReplacesANewerOneStoredMeanwhile) {
  const fs::path rel = "projects/p/s1.jsonl";
  auto session = [](const char* text) {
    return fmt::format(R"({{"type":"user","sessionId":"s1","message":{{"content":"{}"}}}})", text) + "\n";
  };
  // Sets atime and mtime to whole seconds, so the stamps compare in exact milliseconds.
  auto set_mtime = [&](time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
  };
  constexpr time_t kRead = 1800000000;
  struct Case {
    const char* name;
    // What the other scan does on `other` while this one derives.
    std::function<void(store::QuorvelDb& other)> meanwhile;
    std::string title;
    std::string counts;
  } cases[] = {
      {"a newer state, read and stored by the other scan",
       [&](store::QuorvelDb& other) {
         write_file(root_ / rel, session("newer"));
         set_mtime(kRead + 60);
         store::ScanReport other_report;
         Scanner second{other, store::SourceId::kClaudeCode, root_, root_fd_.get(), other_report,
                        {}, {}, {}};
         ASSERT_TRUE(second.import(rel, "s1", std::nullopt));
         ASSERT_EQ(other_report.added_or_updated, 1u);
       },
       "newer", "added 0 unchanged 1"},
      {"an older state, stored late by the other scan",
       [&](store::QuorvelDb& other) {
         // The other connection stores a stamp whose mtime is 60000 ms before kRead*1000, an older
         // state than the file this scan read.
         store::SourceFileStamp stamp{store::SourceId::kClaudeCode, (root_ / rel).string(),
                                      kRead * 1000 - 60000, 10, "older", "older"};
         ASSERT_TRUE(other.import_file(
             stamp, {testing::conversation(store::SourceId::kClaudeCode, "s1", "older", {})}, {}));
       },
       "read", "added 1 unchanged 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root and empty tables. scanner_for recreates the root and
    // reopens its descriptor.
    fs::remove_all(dir_.path() / "root");
    exec("DELETE FROM conversations; DELETE FROM source_files");
    report_ = {};
    scanner_for(store::SourceId::kClaudeCode);
    write_file(root_ / rel, session("read"));
    set_mtime(kRead);
    // A second connection to the same database file, so the other scan's writes come from outside
    // this scan's connection.
    auto other = store::QuorvelDb::open_read_write(dir_.path() / "quorvel.db");
    ASSERT_TRUE(other.has_value()) << other.error().full();
    bool once = true;
    // The derive hook may run once per conversation. The exchange makes meanwhile run only at the
    // first derive of this import.
    db().set_derive_hook([&](const store::IngestConversation&) {
      if (std::exchange(once, false)) c.meanwhile(*other);
    });
    ASSERT_TRUE(import(rel, "s1"));
    // Cleared before once and c go out of scope, because the hook captures both by reference.
    db().set_derive_hook(nullptr);
    EXPECT_EQ(counts(), c.counts);
    EXPECT_EQ(dump("SELECT title FROM conversations"), c.title + "\n");
    // Both cases end with a single stamp for the path: a newer one stays in place, an older one is
    // replaced.
    EXPECT_EQ(dump("SELECT count(*) FROM source_files"), "1\n");
  }
}

TEST_F(ImportTest, UnsafeFilesAreRefusedBeforeReading) {
  Scanner& s = scanner_for(store::SourceId::kCodex);
  write_file(root_ / "sessions/a.jsonl", "{}\n");
  // The hard link raises the file's link count to 2, which makes it unsafe even though it sits
  // inside the root.
  fs::create_hard_link(root_ / "sessions/a.jsonl", dir_.path() / "elsewhere.jsonl");
  write_file(root_ / "sessions/big.jsonl", "");
  // One byte past kMaxSourceFileBytes; resize_file extends the file without writing its content.
  fs::resize_file(root_ / "sessions/big.jsonl", kMaxSourceFileBytes + 1);
  write_file(root_ / "sessions/b.jsonl", "{}\n");
  fs::create_symlink(root_ / "sessions/b.jsonl", root_ / "sessions/link.jsonl");
  fs::create_directories(root_ / "sessions/dir.jsonl");
  int reads = 0;
  s.after_read = [&] { ++reads; };
  struct Case {
    const char* rel;
    std::string_view error;
  };
  const Case cases[] = {
      {"sessions/a.jsonl", "unsafe source path"},
      {"sessions/big.jsonl", "unsafe source path"},
      {"sessions/link.jsonl", "Too many levels of symbolic links"},
      {"sessions/dir.jsonl", "unsafe source path"},
      {"sessions/missing.jsonl", ""},  // absent and unknown: nothing to do
  };
  // reads must stay 0 for every case: each refusal comes before any byte is read.
  for (const auto& c : cases) {
    auto r = import(c.rel, "x");
    // A success prints as an empty string, so the missing file matches its "" case: an absent file
    // with no stored stamp is not an error.
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.rel;
  }
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(counts(), "added 0 unchanged 0");
  EXPECT_EQ(dump("SELECT count(*) FROM source_files"), "0\n");
}

// An index entry without a transcript file is still stored from its metadata alone. It gets size
// 0, mtime 0, the metadata_preview_only warning and a stamp holding the hash of empty content.
TEST_F(ImportTest, IndexEntryWithoutTranscript) {
  Scanner& s = scanner_for(store::SourceId::kAntigravity);
  // Metadata fields are, in order, title, preview, modified, project, deleted and subagent
  // (compare the JSON form checked in MetadataHash); "app" becomes the project label.
  s.sessions["c-1"].metadata =
      store::Metadata{"Trip", "Plan a trip to Rome", "2025-04-01T00:00:00Z", "app", false, false};
  const fs::path rel = "brain/c-1/.system_generated/logs/transcript.jsonl";
  ASSERT_TRUE(import(rel, "c-1"));
  EXPECT_EQ(counts(), "added 1 unchanged 0");
  EXPECT_EQ(dump("SELECT external_id, title, project_label, source_size_bytes, source_mtime_ms, "
                 "partial_warnings_json FROM conversations"),
            "c-1|Trip|app|0|0|[\"metadata_preview_only\"]\n");
  EXPECT_EQ(dump("SELECT source_path, mtime_ms, size_bytes, content_blake3 FROM source_files"),
            (root_ / rel).string() + "|0|0|" + base::blake3_hex("") + "\n");
  ASSERT_TRUE(import(rel, "c-1"));
  EXPECT_EQ(counts(), "added 1 unchanged 1");

  // A new index entry changes the metadata hash: read again.
  s.sessions["c-1"].metadata.title = "Trip to Rome";
  ASSERT_TRUE(import(rel, "c-1"));
  EXPECT_EQ(counts(), "added 2 unchanged 1");
}

TEST_F(ImportTest, WorkbuddyIndexChangeRereadsEveryFile) {
  Scanner& s = scanner_for(store::SourceId::kWorkbuddy, "workbuddy");
  s.sessions["wb-7"].metadata.title = "Notes";
  // The identity is computed from every session in the map, so any entry's metadata enters each
  // file's hash.
  s.identity = source_identity(store::SourceId::kWorkbuddy, s.sessions);
  const fs::path rel = "projects/notes/wb-7.jsonl";
  ASSERT_TRUE(import(rel, "wb-7"));
  ASSERT_TRUE(import(rel, "wb-7"));
  EXPECT_EQ(counts(), "added 1 unchanged 1");
  // Renaming another session changes the identity text only.
  s.sessions["wb-other"].metadata.title = "Renamed";
  s.identity = source_identity(store::SourceId::kWorkbuddy, s.sessions);
  ASSERT_TRUE(import(rel, "wb-7"));
  EXPECT_EQ(counts(), "added 2 unchanged 1");
  EXPECT_EQ(dump("SELECT title FROM conversations"), "Notes\n");
}

TEST_F(ImportTest, ZstandardSessionIds) {
  scanner_for(store::SourceId::kDeepseekHarness);
  // These frames name no session id, so the id comes from the path.
  const std::string untitled = testing::zstd_frame(R"({"type":"user","content":"hi"})");
  write_file(root_ / "sessions/one.zstd", untitled);
  write_file(root_ / "sessions/two.zstd", untitled);
  // A file called session.zstd takes its folder's name, f-123, instead of the fallback "session".
  write_file(root_ / "sessions/f-123/session.zstd", untitled);
  // A session record that carries an id (sid-9) takes precedence over the fallback "named".
  write_file(root_ / "sessions/own/named.zstd",
             testing::zstd_frame(R"({"type":"session","id":"sid-9"})" "\n" R"({"type":"user","content":"x"})"));
  write_file(root_ / "sessions/bad.zstd", "not zstd");
  ASSERT_TRUE(import("sessions/one.zstd", "one"));
  ASSERT_TRUE(import("sessions/two.zstd", "two"));
  ASSERT_TRUE(import("sessions/f-123/session.zstd", "session"));
  ASSERT_TRUE(import("sessions/own/named.zstd", "named"));
  auto bad = import("sessions/bad.zstd", "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid zstd frame");
  EXPECT_EQ(dump("SELECT external_id FROM conversations ORDER BY external_id"),
            "f-123\none\nsid-9\ntwo\n");
  // The bad frame is refused before any stamp is written, so only the four good files have rows.
  EXPECT_EQ(dump("SELECT count(*) FROM source_files"), "4\n");

  // Directly below sessions the id is the fallback; deeper down it is the immediate parent folder.
  // An unreadable folder name gives the fixed id dsh_session.
  EXPECT_EQ(dsh_folder_id("sessions/a.zstd", "a"), "a");
  EXPECT_EQ(dsh_folder_id("sessions/x/y/a.zstd", "a"), "y");
  EXPECT_EQ(dsh_folder_id("sessions/\xFF/a.zstd", "a"), "dsh_session");
}

TEST(MetadataHash, FixedJsonForm) {
  // Fields: size 42, then five identity numbers (7, 99, -5, 6, 1), then mtime seconds and
  // nanoseconds.
  FileStamp st{42, 7, 99, -5, 6, 1, 1700000000, 123456789};
  store::Metadata m{"T", "P", "M", std::nullopt, false, true};
  // The hash is BLAKE3 hex over a JSON array of stamp, project, metadata and identity, with fixed
  // key order and no spaces. Any change to that text changes every stored meta_hash.
  EXPECT_EQ(metadata_hash(st, "proj", &m, "ident").value(),
            base::blake3_hex(R"([{"size":42,"modified":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789},)"
                             R"("identity":[7,99,-5,6,1]},"proj",)"
                             R"({"title":"T","project":null,"preview":"P","modified":"M","deleted":false,"subagent":true},)"
                             R"("ident"])"));
  // Absent parts become null; an empty identity stays an empty string.
  EXPECT_EQ(metadata_hash(std::nullopt, std::nullopt, nullptr, "").value(),
            base::blake3_hex(R"([null,null,null,""])"));
  st.mtime_sec = -1;
  // A negative mtime_sec yields no hash at all.
  EXPECT_FALSE(metadata_hash(st, std::nullopt, nullptr, "").has_value());
  // Milliseconds truncate rather than round: 999999999 ns adds 999 ms, not 1000.
  EXPECT_EQ((FileStamp{.mtime_sec = 1700000000, .mtime_nsec = 999999999}.mtime_ms()), 1700000000999);
}

// A file the import refuses is named with what it is, in the words the
// programs print: a link (or the link on the way to it), a file that is not
// a regular file, is hard-linked or over the size limit, one that changed
// while it was read; any other failure with the system's words.
TEST_F(ImportTest, RefusedFilesAreNamedWithTheirCause) {
  // The cases run in order against one shared scanner, and some arrange steps change it
  // (after_read, source) for the cases that follow.
  Scanner& s = scanner_for(store::SourceId::kClaudeCode);
  const std::string session = R"({"type":"user","sessionId":"s","message":{"content":"hi"}})" "\n";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  write_file(elsewhere / "s.jsonl", session);
  const std::string p = (root_ / "projects/p").string();
  struct Case {
    const char* name;
    fs::path relative;
    std::function<void()> arrange;
    std::string words;
  } cases[] = {
      {"a link", "projects/p/link.jsonl",
       [&] { fs::create_symlink(elsewhere / "s.jsonl", root_ / "projects/p/link.jsonl"); },
       p + "/link.jsonl is a symbolic link; sessions reached through links are not read (put "
           "what it points to in place of the link)"},
      {"below a linked folder", "projects/p/linked/s.jsonl",
       [&] { fs::create_directory_symlink(elsewhere, root_ / "projects/p/linked"); },
       p + "/linked is a symbolic link; sessions reached through links are not read (put what "
           "it points to in place of the link)"},
      {"hard-linked", "projects/p/hard.jsonl",
       [&] { fs::create_hard_link(elsewhere / "s.jsonl", root_ / "projects/p/hard.jsonl"); },
       p + "/hard.jsonl has more than one hard link; such files are not read (replace it with a "
           "copy of its own)"},
      {"a folder", "projects/p/folder.jsonl",
       [&] { fs::create_directories(root_ / "projects/p/folder.jsonl"); },
       p + "/folder.jsonl is not a regular file"},
      {"over the size limit", "projects/p/big.jsonl",
       [&] {
         write_file(root_ / "projects/p/big.jsonl", session);
         fs::resize_file(root_ / "projects/p/big.jsonl", kMaxSourceFileBytes + 1);
       },
       p + "/big.jsonl is larger than 128 MiB; larger session files are not read"},
      {"changed while it was read", "projects/p/growing.jsonl",
       [&] {
         write_file(root_ / "projects/p/growing.jsonl", session);
         s.after_read = [&] { std::ofstream(root_ / "projects/p/growing.jsonl", std::ios::app) << session; };
       },
       p + "/growing.jsonl changed while it was read; the next scan reads it again"},
      {"not a Zstandard stream", "projects/p/any.jsonl",
       [&] {
         s.after_read = nullptr;
         s.source = store::SourceId::kDeepseekHarness;
         write_file(root_ / "projects/p/any.jsonl", "not zstd");
       },
       ""},
  };
  // The arrange steps create links and files inside projects/p, so the folder must exist first.
  fs::create_directories(root_ / "projects/p");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Status imported = import(c.relative, "s");
    ASSERT_FALSE(imported);
    // skip_cause turns the failed path and error into a ScanProblem. For the linked folder it
    // names the link folder, not the file below it.
    store::ScanProblem cause = s.skip_cause(c.relative, imported.error());
    // The last case has switched the source to kDeepseekHarness, so the .jsonl is decoded as
    // Zstandard. Its error is no known cause and is reported as kError with the full error text.
    if (c.words.empty()) {
      EXPECT_EQ(cause.reason, store::ScanProblem::Reason::kError);
      EXPECT_EQ(cause.words(), p + "/any.jsonl was not read: " + imported.error().full());
    } else {
      EXPECT_EQ(cause.words(), c.words);
    }
  }
  EXPECT_EQ(counts(), "added 0 unchanged 0");
}

}  // namespace
}  // namespace quorvel::sources
