#include "clients/config_edit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_test_util.h"
#include "test_util.h"

namespace quorvel::clients {
namespace {

namespace fs = std::filesystem;
using namespace config_edit;
using testing::inode_of;
using testing::make_temp_dir;
using testing::mode_of;
using testing::names_starting_with;
using testing::read_file;
using testing::write_file;

Snapshot must_snapshot(const fs::path& p) {
  auto s = snapshot(p);
  EXPECT_TRUE(s) << s.error().full();
  return s ? *s : Snapshot();
}

// Moves the modification time of `p` without changing its bytes.
void touch_mtime(const fs::path& p) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Snapshot, ReadsTextAndIdentityOrReportsAbsence) {
  auto dir = make_temp_dir();
  EXPECT_EQ(must_snapshot(dir.path() / "missing.json"), std::nullopt);
  EXPECT_EQ(must_snapshot(dir.path() / "no" / "such" / "dir" / "x.json"), std::nullopt);

  write_file(dir.path() / "c.json", "{\"a\": 1}\n", 0640);
  auto snap = must_snapshot(dir.path() / "c.json");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->text, "{\"a\": 1}\n");
  EXPECT_EQ(snap->inode, inode_of(dir.path() / "c.json"));
  EXPECT_EQ(snap->mode & 07777, 0640u);
  EXPECT_FALSE(snap->mode_is_private());

  auto missing_name = snapshot(dir.path() / "..");
  ASSERT_FALSE(missing_name);
  EXPECT_EQ(missing_name.error().message(), kMissingFilename);
}

TEST(Snapshot, RefusesLinksAndOtherFiles) {
  auto dir = make_temp_dir();
  write_file(dir.path() / "real" / "c.json", "{}");
  fs::create_symlink(dir.path() / "real" / "c.json", dir.path() / "link.json");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked_dir");
  write_file(dir.path() / "two.json", "{}");
  fs::create_hard_link(dir.path() / "two.json", dir.path() / "two_again.json");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "a_dir");

  for (const fs::path& p : {dir.path() / "link.json", dir.path() / "linked_dir" / "c.json",
                            dir.path() / "two.json", dir.path() / "fifo", dir.path() / "a_dir"}) {
    SCOPED_TRACE(p);
    auto s = snapshot(p);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "unsafe source path");
    EXPECT_FALSE(atomic_write(p, "x"));
  }
  EXPECT_EQ(read_file(dir.path() / "real" / "c.json"), "{}");
  EXPECT_EQ(read_file(dir.path() / "two.json"), "{}");
}

TEST(Snapshot, SizeLimitIsInclusive) {
  auto dir = make_temp_dir();
  const fs::path p = dir.path() / "big.toml";
  write_file(p, "");
  // A sparse file: no disk blocks, read back as zero bytes (valid UTF-8).
  fs::resize_file(p, kMaxFileSize);
  auto at_limit = snapshot(p);
  ASSERT_TRUE(at_limit) << at_limit.error().full();
  EXPECT_EQ((*at_limit)->text.size(), kMaxFileSize);
  at_limit = Result<Snapshot>();

  fs::resize_file(p, kMaxFileSize + 1);
  auto over = snapshot(p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "unsafe source path");
}

TEST(Snapshot, TextMustBeUtf8) {
  auto dir = make_temp_dir();
  write_file(dir.path() / "bad.json", "{\"a\": \"\xff\"}");
  auto s = snapshot(dir.path() / "bad.json");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message(), "unsafe source path");
}

TEST(AtomicWrite, CreatesFoldersAndPrivateFiles) {
  auto dir = make_temp_dir();
  const fs::path target = dir.path() / "a" / "b" / "c" / "new.json";
  ASSERT_TRUE(atomic_write(target, "hello"));
  EXPECT_EQ(read_file(target), "hello");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "c"), 0700u);
  EXPECT_TRUE(names_starting_with(dir.path(), kTempPrefix).empty());
}

TEST(AtomicWrite, KeepsOnlyOwnerBitsOfTheOldMode) {
  auto dir = make_temp_dir();
  struct Case {
    unsigned before, after;
  };
  for (Case c : {Case{0644, 0600}, Case{0400, 0400}, Case{0755, 0600}, Case{0600, 0600}}) {
    SCOPED_TRACE(c.before);
    const fs::path p = dir.path() / "f.json";
    write_file(p, "old", c.before);
    ASSERT_TRUE(atomic_write(p, "new"));
    EXPECT_EQ(read_file(p), "new");
    EXPECT_EQ(mode_of(p), c.after);
    fs::remove(p);
  }
}

TEST(Install, RefusesConcurrentChanges) {
  auto dir = make_temp_dir();
  const fs::path p = dir.path() / "config.toml";

  // Same bytes, only the modification time moved.
  write_file(p, "a = 1\n");
  auto target = EditTarget::open(p);
  ASSERT_TRUE(target);
  auto first = target->snapshot();
  ASSERT_TRUE(first && *first);
  auto temp = target->private_temp("a = 2\n", *first);
  ASSERT_TRUE(temp);
  touch_mtime(p);
  auto r = target->install(std::move(*temp), *first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kConcurrentEdit);
  EXPECT_EQ(read_file(p), "a = 1\n");

  // Absent at the first look, present at the second: never replaced.
  const fs::path q = dir.path() / "late.json";
  auto late = EditTarget::open(q);
  ASSERT_TRUE(late);
  auto none = late->snapshot();
  ASSERT_TRUE(none && !*none);
  auto temp2 = late->private_temp("ours", *none);
  ASSERT_TRUE(temp2);
  write_file(q, "theirs");
  auto r2 = late->install(std::move(*temp2), *none);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), kConcurrentEdit);
  EXPECT_EQ(read_file(q), "theirs");

  EXPECT_TRUE(names_starting_with(dir.path(), kTempPrefix).empty());
}

TEST(Install, FolderSwappedForALinkCannotRedirectTheWrite) {
  auto dir = make_temp_dir();
  const fs::path folder = dir.path() / "cfg";
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_file(folder / "mcp.json", "old");
  fs::create_directory(elsewhere);

  auto target = EditTarget::open(folder / "mcp.json");
  ASSERT_TRUE(target);
  auto snap = target->snapshot();
  ASSERT_TRUE(snap && *snap);
  auto temp = target->private_temp("new", *snap);
  ASSERT_TRUE(temp);
  fs::rename(folder, dir.path() / "cfg.moved");
  fs::create_directory_symlink(elsewhere, folder);

  ASSERT_TRUE(target->install(std::move(*temp), *snap));
  EXPECT_FALSE(fs::exists(elsewhere / "mcp.json"));
  EXPECT_EQ(read_file(dir.path() / "cfg.moved" / "mcp.json"), "new");
}

TEST(Backup, KeepsAPrivateCopyInAPrivateFolder) {
  auto dir = make_temp_dir();
  const fs::path backups = dir.path() / "data" / "mcp-backups";
  auto none = backup(std::nullopt, backups, "codex-config-");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(fs::exists(backups));

  write_file(dir.path() / "config.toml", "secret = 1\n", 0644);
  auto kept = backup(must_snapshot(dir.path() / "config.toml"), backups, "antigravity-mcp");
  ASSERT_TRUE(kept && *kept) << kept.error().full();
  const std::string name = (*kept)->filename().string();
  ASSERT_EQ(name.size(), std::string("antigravity-mcp").size() + 6);
  EXPECT_TRUE(name.starts_with("antigravity-mcp"));
  for (char c : name.substr(15)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_EQ((*kept)->parent_path(), backups);
  EXPECT_EQ(read_file(**kept), "secret = 1\n");
  EXPECT_EQ(mode_of(**kept), 0600u);
  EXPECT_EQ(mode_of(backups), 0700u);
}

TEST(WithBackup, CarriesThePathAsValueAndText) {
  const fs::path backup_path = fs::path("/data/mcp-backups/we\"ird\\ name\n\xff");
  EditResult<void> failed = std::unexpected(EditError::io(Error(kConcurrentEdit)));
  auto r = with_backup(std::move(failed), backup_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().saved_backup, backup_path);
  EXPECT_EQ(r.error().error.message(),
            "backup retained at \"/data/mcp-backups/we\\\"ird\\\\ name\\n\\xff\"");
  EXPECT_EQ(r.error().error.full(), r.error().error.message() + ": concurrent_config_edit");

  EXPECT_TRUE(with_backup(EditResult<void>(), backup_path));
  EditResult<void> no_backup = std::unexpected(EditError::io(Error("x")));
  EXPECT_EQ(with_backup(std::move(no_backup), std::nullopt).error().error.full(), "x");
}

// A pair of edits over two files of `dir`; `a_old` / `b_old` nullopt means
// the file does not exist beforehand.
struct Pair {
  PreparedEdit a, b;
};

Pair prepare_pair(const fs::path& dir, std::optional<std::string> a_old, std::optional<std::string> b_old) {
  if (a_old) write_file(dir / "a.json", *a_old);
  if (b_old) write_file(dir / "b.json", *b_old);
  auto a = EditTarget::open(dir / "a.json");
  auto b = EditTarget::open(dir / "b.json");
  auto a_snap = a->snapshot();
  auto b_snap = b->snapshot();
  return Pair{PreparedEdit{std::move(*a), "A-new", *a_snap, std::nullopt},
              PreparedEdit{std::move(*b), "B-new", *b_snap, std::nullopt}};
}

TEST(CommitPair, WritesBothFiles) {
  auto dir = make_temp_dir();
  auto pair = prepare_pair(dir.path(), "A-old", std::nullopt);
  ASSERT_TRUE(commit_pair(pair.a, pair.b, PairMode::kInstall));
  EXPECT_EQ(read_file(dir.path() / "a.json"), "A-new");
  EXPECT_EQ(read_file(dir.path() / "b.json"), "B-new");
  EXPECT_TRUE(names_starting_with(dir.path(), kTempPrefix).empty());
}

TEST(CommitPair, ChangedSecondFileMeansNeitherIsWritten) {
  auto dir = make_temp_dir();
  auto pair = prepare_pair(dir.path(), "A-old", "B-old");
  touch_mtime(dir.path() / "b.json");
  auto r = commit_pair(pair.a, pair.b, PairMode::kInstall);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kConcurrentEdit);
  EXPECT_EQ(read_file(dir.path() / "a.json"), "A-old");
  EXPECT_EQ(read_file(dir.path() / "b.json"), "B-old");
  EXPECT_TRUE(names_starting_with(dir.path(), kTempPrefix).empty());
}

TEST(CommitPair, FailedSecondInstallPutsTheFirstBack) {
  for (bool a_existed : {true, false}) {
    SCOPED_TRACE(a_existed);
    auto dir = make_temp_dir();
    auto pair = prepare_pair(dir.path(), a_existed ? std::optional<std::string>("A-old") : std::nullopt, "B-old");
    auto r = commit_pair(pair.a, pair.b, PairMode::kInstall,
                         [&] { write_file(dir.path() / "b.json", "B-theirs"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kConcurrentEdit);
    if (a_existed) {
      EXPECT_EQ(read_file(dir.path() / "a.json"), "A-old");
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "a.json"));
    }
    EXPECT_EQ(read_file(dir.path() / "b.json"), "B-theirs");
    EXPECT_TRUE(names_starting_with(dir.path(), kTempPrefix).empty());
  }
}

TEST(CommitPair, RollbackLeavesAFirstFileChangedByOthers) {
  auto dir = make_temp_dir();
  auto pair = prepare_pair(dir.path(), "A-old", "B-old");
  auto r = commit_pair(pair.a, pair.b, PairMode::kInstall, [&] {
    write_file(dir.path() / "a.json", "A-theirs");
    write_file(dir.path() / "b.json", "B-theirs");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kConcurrentRollback);
  EXPECT_EQ(read_file(dir.path() / "a.json"), "A-theirs");
}

TEST(CommitPair, RemovalCreatesNothingAndSkipsUnchangedPrivateFiles) {
  auto dir = make_temp_dir();
  write_file(dir.path() / "a.json", "same", 0600);
  auto a = EditTarget::open(dir.path() / "a.json");
  auto b = EditTarget::open(dir.path() / "b.json");
  Snapshot a_snap = *a->snapshot(), b_snap = *b->snapshot();
  PreparedEdit edit_a{std::move(*a), "same", a_snap, std::nullopt};
  PreparedEdit edit_b{std::move(*b), "{}\n", b_snap, std::nullopt};
  const ino_t before = inode_of(dir.path() / "a.json");
  ASSERT_TRUE(commit_pair(edit_a, edit_b, PairMode::kRemove));
  EXPECT_EQ(inode_of(dir.path() / "a.json"), before) << "not rewritten";
  EXPECT_FALSE(fs::exists(dir.path() / "b.json"));
}

TEST(PrivateFiles, ReadAndRemove) {
  auto dir = make_temp_dir();
  const fs::path p = dir.path() / "LaunchAgents" / "x.plist";
  auto absent = read_private_text(p);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  EXPECT_TRUE(remove_private_file(p));
  write_file(p, "plist");
  auto present = read_private_text(p);
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, std::optional<std::string>("plist"));
  EXPECT_TRUE(remove_private_file(p));
  EXPECT_FALSE(fs::exists(p));
}

}  // namespace
}  // namespace quorvel::clients
