/*
 * Tests how the store locates, opens and secures its database file, together with the base path
 * and safe-open helpers it depends on. The tests build real files, links, FIFOs, sockets and
 * permission setups in temporary folders, then check results, error messages, the last cause in
 * each error chain, and file modes. Forked child processes cover contention between processes,
 * locking and dropped privileges, and report back only through their exit status. Descriptor
 * counts taken before and after failing opens check that failures release what they acquired.
 */
#include "store/db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/safe_open.h"
#include "test_util.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing::make_temp_dir;
using testing::ScopedEnv;

// Uses lstat so a symbolic link reports its own mode, not its target's. Only the permission and
// special bits are kept.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts this process's open descriptors through /proc/self/fd, skipping the "." and ".." entries.
// The listing's own descriptor is counted each time, so two counts remain comparable.
size_t open_fd_count() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// QUORVEL_DATA_DIR wins when it is non-blank: it is trimmed and used as given, even if relative. A
// blank value falls through to XDG_DATA_HOME plus "Quorvel", but only when that path is absolute;
// otherwise HOME/.local/share is used.
TEST(DataDir, EnvironmentThenPlatformFolder) {
  {
    ScopedEnv data("QUORVEL_DATA_DIR", "  /x/y \t");
    EXPECT_EQ(default_data_dir().value(), fs::path("/x/y"));
    EXPECT_EQ(default_db_path().value(), fs::path("/x/y/quorvel.db"));
  }
  {
    ScopedEnv data("QUORVEL_DATA_DIR", "rel/dir");
    EXPECT_EQ(default_data_dir().value(), fs::path("rel/dir"));
  }
  ScopedEnv data("QUORVEL_DATA_DIR", "   ");
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(default_data_dir().value(), fs::path("/xdg/data/Quorvel"));
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/not/used");
    EXPECT_EQ(default_data_dir().value(), fs::path("/home/someone/.local/share/Quorvel"));
  }
  // On macOS the data folder comes from the home folder alone, and the third argument plays no
  // part. On Linux, having neither a home folder nor XDG yields no folder at all.
  EXPECT_EQ(base::platform::user_data_dir_for(base::platform::Os::kMacos, fs::path("/Users/a"),
                                              "/ignored"),
            fs::path("/Users/a/Library/Application Support"));
  EXPECT_EQ(base::platform::user_data_dir_for(base::platform::Os::kLinux, std::nullopt, nullptr),
            std::nullopt);
}

// On macOS, /tmp and /var are mapped under /private only when they are whole leading components,
// so "/tmpfoo" and "/variable/x" stay as they are. Linux paths are only normalised lexically:
// repeated slashes and "." components go, ".." stays, and a trailing slash is dropped.
TEST(AbsolutePath, NormalisesAndMapsPrivatePrefixesOnMacosOnly) {
  using base::platform::Os;
  struct Case {
    Os os;
    const char* in;
    const char* want;
  } cases[] = {
      {Os::kMacos, "/tmp/a/quorvel.db", "/private/tmp/a/quorvel.db"},
      {Os::kMacos, "/var", "/private/var"},
      {Os::kMacos, "/variable/x", "/variable/x"},
      {Os::kMacos, "/tmpfoo", "/tmpfoo"},
      {Os::kLinux, "/tmp/a/quorvel.db", "/tmp/a/quorvel.db"},
      {Os::kLinux, "//a/./b//../c/", "/a/b/../c"},
      {Os::kLinux, "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::absolute_desktop_path_for(c.os, c.in).value(), fs::path(c.want)) << c.in;
  }
  // An empty input is an error, while a relative input is normalised and joined to the current
  // directory.
  auto empty = base::absolute_desktop_path("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "cannot make an empty path absolute");
  auto rel = base::absolute_desktop_path("a/./b");
  EXPECT_EQ(rel.value(), fs::current_path() / "a/b");
}

// The limit of 100 admits a file of exactly 100 bytes and refuses one of 101. The refused list
// covers an empty name, absolute names, "." and ".." components, a file with two hard links, a
// FIFO, a folder and an oversize file, all reported as kUnsafeSourcePath.
TEST(SafeOpen, OpenCheckedRefusesUnsafeTargets) {
  auto tmp = make_temp_dir();
  const fs::path& d = tmp.path();
  std::ofstream(d / "file") << "hello";
  std::ofstream(d / "exact") << std::string(100, 'x');
  std::ofstream(d / "big") << std::string(101, 'x');
  fs::create_directory(d / "sub");
  std::ofstream(d / "sub" / "inner") << "x";
  fs::create_symlink(d / "file", d / "link");
  fs::create_directory_symlink(d / "sub", d / "sublink");
  fs::create_hard_link(d / "file", d / "hard");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (d / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The folder handle is the base that every relative name below is opened against.
  auto dir = base::open_directory(d);
  ASSERT_TRUE(dir.has_value()) << dir.error().full();
  EXPECT_TRUE(base::open_checked(dir->get(), "exact", 100).has_value());
  EXPECT_TRUE(base::open_checked(dir->get(), "sub/inner", std::nullopt).has_value());

  for (const char* unsafe : {"", "/file", "./file", "sub/../file", "sub/./inner", "hard", "fifo",
                             "sub", "big"}) {
    auto r = base::open_checked(dir->get(), unsafe, 100);
    ASSERT_FALSE(r.has_value()) << unsafe;
    EXPECT_EQ(r.error().message(), base::kUnsafeSourcePath) << unsafe;
  }
  // Links on the way fail with the refused open's system error.
  for (const char* linked : {"link", "sublink/inner"}) {
    auto r = base::open_checked(dir->get(), linked, std::nullopt);
    ASSERT_FALSE(r.has_value()) << linked;
    EXPECT_NE(r.error().errnum(), 0) << linked;
  }
  // A socket cannot be opened at all.
  EXPECT_FALSE(base::open_checked(dir->get(), "sock", std::nullopt).has_value());
  ::close(sock);

  // Opening a folder through a symbolic link is refused, even when "." is appended after it.
  auto not_dir = base::open_directory(d / "sublink");
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().message(), base::kUnsafeSourcePath);
  EXPECT_FALSE(base::open_directory(d / "sublink" / ".").has_value());
}

// Sets the umask to 0 so the checked modes come from the store's own choices, not the process
// default. Missing parent folders are created 0700 and the file 0600. The schema is seeded with 12
// sources, and journal mode is WAL with the -wal file left in place.
TEST(OpenReadWrite, CreatesPrivateDirectoriesAndFile) {
  auto tmp = make_temp_dir();
  fs::path db_path = tmp.path() / "a" / "b" / "quorvel.db";
  mode_t old_mask = ::umask(0);
  auto db = QuorvelDb::open_read_write(db_path);
  ::umask(old_mask);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  EXPECT_EQ(db->path(), db_path);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(db_path), 0600u);
  EXPECT_EQ(db->conn().query_i64("SELECT count(*) FROM app_sources").value(), 12);
  // The log persists and is as private as the database.
  fs::path wal = db_path.string() + "-wal";
  EXPECT_TRUE(fs::exists(wal));
  EXPECT_EQ(mode_of(wal), 0600u);
  auto journal = db->conn().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(journal->step().value());
  EXPECT_EQ(journal->column_text(0).value(), "wal");
}

// Reopening an existing store resets loosened modes on both the database and its -wal file back to
// 0600.
TEST(OpenReadWrite, TightensAnOpenFileAndItsLog) {
  auto tmp = make_temp_dir();
  fs::path db_path = tmp.path() / "quorvel.db";
  { ASSERT_TRUE(QuorvelDb::open_read_write(db_path).has_value()); }
  ASSERT_EQ(::chmod(db_path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod((db_path.string() + "-wal").c_str(), 0644), 0);
  auto db = QuorvelDb::open_read_write(db_path);
  ASSERT_TRUE(db.has_value()) << db.error().full();
  EXPECT_EQ(mode_of(db_path), 0600u);
  EXPECT_EQ(mode_of(db_path.string() + "-wal"), 0600u);
}

// Each case checks both the top-level message and the last entry in the error chain. A symbolic
// link on the folder path is reported by the link's own path, whether or not the rest of the path
// exists behind it. A symbolic link standing where the -wal file goes refuses the store even
// before the database file exists. "/" has no folder to hold the store.
TEST(OpenReadWrite, RefusesUnsafePaths) {
  auto tmp = make_temp_dir();
  const fs::path& d = tmp.path();
  fs::path good = d / "good" / "quorvel.db";
  ASSERT_TRUE(QuorvelDb::open_read_write(good).has_value());
  fs::create_directory(d / "plain");
  fs::create_symlink(good, d / "plain" / "symlinked.db");
  fs::create_hard_link(good, d / "plain" / "hardlinked.db");
  fs::create_directory(d / "plain" / "dir.db");
  ASSERT_EQ(::mkfifo((d / "plain" / "fifo.db").c_str(), 0600), 0);
  fs::create_directory_symlink(d / "good", d / "dirlink");
  fs::create_directory(d / "good" / "inner");
  std::ofstream(d / "afile") << "x";
  fs::create_directory(d / "wal");
  std::ofstream(d / "wal" / "target") << "x";
  fs::create_symlink(d / "wal" / "target", d / "wal" / "quorvel.db-wal");

  auto linked = [](const fs::path& link) {
    return link.string() + " is a symbolic link; the store is opened only through folders that "
                           "are not symbolic links: set QUORVEL_DATA_DIR to put it elsewhere, "
                           "naming the real folder";
  };
  // The message, and the last cause: the reason in words.
  struct Case {
    fs::path path;
    std::string message;
    std::string why;
  } cases[] = {
      {d / "plain" / "symlinked.db", "unsafe database path",
       (d / "plain" / "symlinked.db").string() +
           " is a symbolic link; the store is not opened through a symbolic link: put the store itself in its "
           "place, or set QUORVEL_DATA_DIR to the real folder that holds it as quorvel.db"},
      {d / "plain" / "hardlinked.db", "unsafe database path",
       (d / "plain" / "hardlinked.db").string() + " has 2 hard links"},
      {d / "plain" / "dir.db", "unsafe database path", (d / "plain" / "dir.db").string() + " is a folder"},
      {d / "plain" / "fifo.db", "unsafe database path",
       (d / "plain" / "fifo.db").string() + " is a named pipe"},
      // A link on the way to the folder, whether or not the rest of the
      // path is there behind it: the link, and where to keep the store.
      {d / "dirlink" / "quorvel.db", "unsafe database path", linked(d / "dirlink")},
      {d / "dirlink" / "inner" / "quorvel.db", "unsafe database path", linked(d / "dirlink")},
      {d / "dirlink" / "sub" / "quorvel.db", "unsafe database path", linked(d / "dirlink")},
      {d / "afile" / "quorvel.db", "failed to create " + (d / "afile").string(), "File exists"},
      {d / "wal" / "quorvel.db", "unsafe database path",
       (d / "wal" / "quorvel.db-wal").string() + " is a symbolic link"},
      {"/", "missing database directory", "missing database directory"},
  };
  // Counted before the failing opens so that a descriptor left open by any refusal shows up below.
  size_t fds_before = open_fd_count();
  for (const auto& c : cases) {
    auto r = QuorvelDb::open_read_write(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.path;
    EXPECT_EQ(r.error().chain().back(), c.why) << c.path;
  }
  // Nothing was created through the linked directory.
  EXPECT_FALSE(fs::exists(d / "good" / "x"));
  EXPECT_FALSE(fs::exists(d / "good" / "sub"));
  EXPECT_FALSE(fs::exists(d / "good" / "inner" / "quorvel.db"));
  EXPECT_EQ(open_fd_count(), fds_before);
}

// 4096 bytes of filler that do not form a SQLite header must fail with the store's own message and
// leave no descriptor open.
TEST(OpenReadWrite, NotADatabaseFailsCleanly) {
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  std::ofstream(p) << std::string(4096, 'Z');
  ::chmod(p.c_str(), 0600);
  size_t fds_before = open_fd_count();
  auto r = QuorvelDb::open_read_write(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "file is not a database: " + p.string() + " is not a Quorvel store");
  EXPECT_EQ(open_fd_count(), fds_before);
}

// A store this user may not write says so: a new store in a read-only
// folder and, when the test runs as root, another user's store file (an own
// file is made writable). Run as an unprivileged user when the test runs as
// root, for whom every folder is writable.
TEST(OpenReadWrite, NamesAFolderOrFileThisUserCannotWrite) {
  // The other store is created first, while its folder is still writable; the read-only folder is
  // set up afterwards.
  auto tmp = make_temp_dir();
  const fs::path folder = tmp.path() / "ro" / "data";
  const fs::path fresh = folder / "quorvel.db";
  const fs::path others = tmp.path() / "other" / "quorvel.db";
  { ASSERT_TRUE(QuorvelDb::open_read_write(others).has_value()); }
  fs::create_directories(folder);
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  std::vector<std::pair<std::string, std::string>> cases = {
      {fresh.string(), "the folder " + folder.string() + " is not writable"},
  };
  // As root, ownership passes to kNobody so that the child, after dropping to that user, can reach
  // the read-only folder it owns, while the other store stays root's in a folder anyone may write.
  if (root) {
    // Nobody reaches the folders and owns the read-only one; the other
    // store stays root's, in a folder anyone may write.
    for (const fs::path& p : {tmp.path(), tmp.path() / "ro", folder}) {
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
    }
    fs::permissions(others.parent_path(), fs::perms::all);
    cases.emplace_back(others.string(), others.string() + " is not writable");
  }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  for (const auto& [path, why] : cases) {
    // Each open runs in a child so that dropping privileges does not affect the test process. Exit
    // 0 means the expected reason; 1 means the open succeeded, 2 a different reason and 3 a failed
    // privilege drop.
    pid_t child = ::fork();
    if (child == 0) {
      if (root && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(3);
      auto db = QuorvelDb::open_read_write(path);
      ::_exit(db ? 1 : db.error().chain().back() == why ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path << " status " << status;
  }
  // Restores write access so the temporary folder can be removed.
  fs::permissions(folder, fs::perms::owner_all);
}

// A new store that another program holds from its first instant (an empty
// file inside its exclusive transaction): the setup of the connection waits
// once, its limit, and gives up "database is locked", however many of its
// steps meet the lock.
TEST(OpenReadWrite, AStoreHeldWhileItIsSetUpWaitsOneLimit) {
  // The holder keeps an empty file under an exclusive transaction, so every setup step of the new
  // connection meets the lock. Taking at least the 1500 ms limit but less than a second beyond it
  // shows the steps share one wait instead of each waiting in turn.
  auto tmp = make_temp_dir();
  const fs::path path = tmp.path() / "quorvel.db";
  { std::ofstream empty(path); }
  auto holder = base::sql::Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder) << holder.error().full();
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));
  const auto limit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto db = QuorvelDb::open_read_write(path, limit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(lock_wait_ran_out(db.error())) << db.error().full();
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + std::chrono::seconds(1)) << "waited more than once";
}

// Forty rounds of six forked processes each race to create the same new store. Afterwards, exactly
// 12 sources and a single fts_redacted_v5 setting show that the schema and seed rows were written
// once, not once per process.
TEST(OpenReadWrite, ConcurrentProcessesShareOneSchema) {
  // Six programs opening one new store at once: each waits for the others,
  // the switch to the write-ahead log included, which SQLite does not wait
  // for by itself. The race lies in the first instants: many rounds of it.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto tmp = make_temp_dir();
    fs::path p = tmp.path() / "data" / "quorvel.db";
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto db = QuorvelDb::open_read_write(p);
        ::_exit(db.has_value() ? 0 : 1);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto db = QuorvelDb::open_read_write(p);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->conn().query_i64("SELECT count(*) FROM app_sources").value(), 12);
    EXPECT_EQ(db->conn().query_i64("SELECT count(*) FROM settings WHERE key='fts_redacted_v5'").value(), 1);
  }
}

// A writer behind another connection's write lock gives up when its limit
// has passed on the clock, and at once with no limit; the moved handle keeps
// the wait it was given.
TEST(OpenReadWrite, WaitForTheWriteLockEndsAtItsLimit) {
  // Two handles on one store: the holder takes the write lock, and the second handle is moved into
  // waiter before its wait limit is set.
  auto tmp = make_temp_dir();
  fs::path p = tmp.path() / "quorvel.db";
  auto holder = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(holder.has_value());
  auto opened = QuorvelDb::open_read_write(p);
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(holder->conn().exec("BEGIN IMMEDIATE").has_value());

  QuorvelDb waiter = std::move(*opened);
  // With a limit of 0, BEGIN IMMEDIATE fails at once; with 400 ms it fails after at least that
  // long. Masking with 0xFF reduces the extended SQLite code to its primary code, SQLITE_BUSY.
  for (auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(400)}) {
    SCOPED_TRACE(limit.count());
    waiter.set_lock_wait(limit);
    const auto start = std::chrono::steady_clock::now();
    auto s = waiter.conn().exec("BEGIN IMMEDIATE");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().sqlite_code() & 0xFF, SQLITE_BUSY);
    EXPECT_GE(waited, limit);
    EXPECT_LT(waited, limit + std::chrono::seconds(1));
  }
  // Once the holder commits, the same waiter acquires and releases the write lock.
  ASSERT_TRUE(holder->conn().exec("COMMIT").has_value());
  EXPECT_TRUE(waiter.conn().exec("BEGIN IMMEDIATE; COMMIT").has_value());
}

}  // namespace
}  // namespace quorvel::store
