#include "clients/uninstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "base/files.h"
#include "base/safe_open.h"
#include "base/utf8.h"
#include "clients/autostart.h"
#include "clients/config_edit.h"
#include "store/db.h"

namespace quorvel::clients::uninstall {
namespace {

namespace fs = std::filesystem;
using config_edit::Removal;
using config_edit::Step;

std::string lossy(const fs::path& p) { return base::utf8::repair(p.native()); }

// One place a program's path may stand in: what it is, the file holding it
// (and, for Claude Code and Cursor, the file holding its permissions), how
// it is taken out, and how to read which program a text of the file starts.
struct Place {
  std::string what;
  fs::path file;
  std::optional<fs::path> permissions;
  bool whole_file = false;  // the file is the entry (a manifest, the start-at-login entry)
  std::optional<store::SourceId> client;  // the agent whose entry it is
  bool start_at_login = false;
  std::function<Removal()> take_out;
  std::function<Result<std::optional<fs::path>>(std::string_view)> program_in;
};

// The file a path leads to through its links.
std::string real_file(const fs::path& file) { return lossy(base::resolved_path(file)); }

// What the user takes out by hand, naming the file links lead to; when it
// is not `known` whether the file holds the entry, on that condition.
std::string by_hand(const Place& place, const fs::path& folder, bool known) {
  const std::string real = real_file(place.file);
  std::string action;
  if (place.whole_file) {
    action = "remove " + lossy(place.file);
    if (real != lossy(place.file)) action += " and " + real;
  } else {
    action = "take " + (known ? place.what : std::string("it")) + " out of " + real;
    if (place.permissions) action += " and its permissions out of " + real_file(*place.permissions);
  }
  action += " by hand";
  if (known) return action;
  const std::string holds = place.whole_file ? "it starts" : "it holds " + place.what + " starting";
  return "if " + holds + " a program in " + lossy(folder) + ", " + action;
}

// Why the safe-editing protocol would not read `file`, in words: the first
// symbolic link on its way, or what stands there; `error` when neither.
std::string refusal_reason(const fs::path& file, const Error& error) {
  std::error_code ec;
  const fs::path abs = fs::absolute(file, ec).lexically_normal();
  fs::path reached = abs.root_path();
  struct stat st;
  for (const fs::path& part : abs.relative_path()) {
    reached /= part;
    if (::lstat(reached.c_str(), &st) != 0) break;
    if (S_ISLNK(st.st_mode)) {
      auto target = fs::read_symlink(reached, ec);
      return lossy(reached) + " is a symbolic link" + (ec ? "" : " to " + lossy(target)) +
             ", and other programs' files are changed only when reached without one";
    }
  }
  if (::lstat(abs.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return lossy(abs) + " is " + std::string(base::file_kind(st.st_mode));
    if (st.st_nlink != 1) {
      return lossy(abs) + " has " + std::to_string(st.st_nlink) +
             " hard links, and other programs' files are changed only when they have one";
    }
  }
  return error.full();
}

// The text of `file` read through its symbolic links, only to look; none
// when nothing is there.
Result<std::optional<std::string>> read_through_links(const fs::path& file) {
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return fail(Error::from_errno(errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail("it is " + std::string(base::file_kind(st.st_mode)));
  if (static_cast<uint64_t>(st.st_size) > config_edit::kMaxFileSize) return fail("it is larger than 128 MiB");
  auto text = base::read_all(fd.get());
  if (!text) return fail(text.error());
  return std::move(*text);
}

LeftAsItWas left(const Place& place, std::string why, std::string hand, std::vector<config_edit::KeptCopy> copies = {}) {
  return LeftAsItWas{place.file, std::move(why) + "; " + std::move(hand), std::move(copies)};
}

// A file the protocol refused to read, read through its links: named when
// it still cannot be read or parsed, or when it starts a program in `folder`.
std::optional<LeftAsItWas> look_past_refusal(const Place& place, const fs::path& folder, const Error& refusal) {
  auto text = read_through_links(place.file);
  if (!text) return left(place, "it could not be read: " + text.error().full(), by_hand(place, folder, false));
  if (!*text) return std::nullopt;
  auto program = place.program_in(**text);
  if (!program) return left(place, "it does not parse: " + program.error().full(), by_hand(place, folder, false));
  if (!*program || !base::is_within(**program, folder)) return std::nullopt;
  return left(place, refusal_reason(place.file, refusal), by_hand(place, folder, true));
}

// Why a removal stopped, naming the file at fault when it is another than
// the entry's own (the permissions file, or the backup folder).
std::string stop_reason(const Place& place, const Removal::Failure& failure) {
  const std::string subject = failure.file == place.file ? "it" : lossy(failure.file);
  switch (failure.step) {
    case Step::kRead: return subject + " could not be read: " + refusal_reason(failure.file, failure.error);
    case Step::kParse: return subject + " does not parse: " + failure.error.full();
    case Step::kChange: break;
  }
  return subject + " could not be written: " + failure.error.full();
}

// Takes out one place; true when something was taken out.
bool settle(const Place& place, const fs::path& folder, Report& report) {
  Removal removal = place.take_out();
  if (removal.taken_out) {
    report.taken_out.push_back({place.what, place.file, std::move(removal.copies)});
    return true;
  }
  if (!removal.failure) return false;
  const Removal::Failure& failure = *removal.failure;
  if (failure.step == Step::kRead && failure.file == place.file) {
    if (auto named = look_past_refusal(place, folder, failure.error)) report.left.push_back(std::move(*named));
    return false;
  }
  // Only the entry's own file can leave it unknown whether it holds one.
  const bool known = failure.file != place.file || failure.step == Step::kChange;
  report.left.push_back(left(place, stop_reason(place, failure), by_hand(place, folder, known), std::move(removal.copies)));
  return false;
}

std::vector<Place> places_of(const Places& places, const fs::path& folder) {
  std::vector<Place> out;
  const auto& paths = places.clients;
  for (store::SourceId client : store::SourceId::all()) {
    if (!client.mcp_capable()) continue;
    out.push_back(Place{
        .what = "the " + std::string(mcp_config::kEntryName) + " entry of " + std::string(client.as_str()),
        .file = mcp_config::server_file(client, paths),
        .permissions = mcp_config::permissions_file(client, paths),
        .whole_file = false,
        .client = client,
        .start_at_login = false,
        .take_out = [client, &paths, &folder] { return mcp_config::remove_mcp_within(client, paths, folder); },
        .program_in = [client](std::string_view text) -> Result<std::optional<fs::path>> {
          auto command = mcp_config::entry_command_in(client, text);
          if (!command) return fail(command.error().error);
          return *command;
        },
    });
  }
  for (const auto& dir : places.browsers) {
    out.push_back(Place{
        .what = "the " + dir.browser + " host manifest",
        .file = native_messaging::manifest_path(dir),
        .permissions = std::nullopt,
        .whole_file = true,
        .client = std::nullopt,
        .start_at_login = false,
        .take_out = [&dir, &paths, &folder] {
          return native_messaging::remove_host_manifest_within(dir, folder, paths.backup_dir);
        },
        .program_in = native_messaging::host_named_in,
    });
  }
  if (places.autostart_file) {
    const fs::path& file = *places.autostart_file;
    const base::platform::Os os = places.os;
    out.push_back(Place{
        .what = "the start-at-login entry",
        .file = file,
        .permissions = std::nullopt,
        .whole_file = true,
        .client = std::nullopt,
        .start_at_login = true,
        .take_out = [&file, &folder, os] { return autostart::remove_entry_within(file, folder, os); },
        .program_in = [os](std::string_view text) -> Result<std::optional<fs::path>> {
          return autostart::started_program(os, text);
        },
    });
  }
  return out;
}

// The store when a current one stands at its path; none when nothing does.
// Nothing is created, filled in or upgraded: a file that is not a current
// store is an error.
Result<std::optional<store::QuorvelDb>> existing_store(const fs::path& file) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto db = store::QuorvelDb::open_current(file);
  if (!db) return fail(db.error());
  return std::optional<store::QuorvelDb>(std::move(*db));
}

Status switch_off_start_at_login(store::QuorvelDb& db) {
  auto settings = db.get_settings();
  if (!settings) return fail(settings.error());
  if (!settings->autostart) return {};
  settings->autostart = false;
  return db.save_settings(*settings);
}

// Records in the store, when there is one, that the agents' entries of
// `cleared` are gone and, when `autostart_out`, that start at login is off.
void record(const Places& places, const std::vector<store::SourceId>& cleared, bool autostart_out, Report& report) {
  if (cleared.empty() && !autostart_out) return;
  const fs::path& file = places.clients.store_file;
  auto note = [&](const Error& e) {
    if (!autostart_out) return;  // the entries' flags are read afresh at every start
    report.store_note = "the store " + lossy(file) + " could not record that start at login is off (" + e.full() +
                        "), so its settings may still show it on";
  };
  auto db = existing_store(file);
  if (!db) return note(db.error());
  if (!*db) return;
  for (store::SourceId client : cleared) {
    store::SourceRuntimeStatus status;
    status.mcp_configured = false;
    (void)(*db)->update_source_runtime_status(client, status);
  }
  if (autostart_out) {
    if (auto s = switch_off_start_at_login(**db); !s) note(s.error());
  }
}

}  // namespace

Places Places::from_env(const fs::path& data_dir) {
  auto autostart_file = autostart::autostart_path();
  return Places{
      .clients = mcp_config::ClientConfigPaths::from_env(data_dir),
      .browsers = native_messaging::default_browser_dirs(),
      .autostart_file = autostart_file ? std::optional<fs::path>(*autostart_file) : std::nullopt,
      .os = base::platform::current_os(),
  };
}

Report take_out_within(const Places& places, const fs::path& folder) {
  Report report;
  std::vector<store::SourceId> cleared;
  bool autostart_out = false;
  for (const Place& place : places_of(places, folder)) {
    if (!settle(place, folder, report)) continue;
    if (place.client) cleared.push_back(*place.client);
    autostart_out = autostart_out || place.start_at_login;
  }
  record(places, cleared, autostart_out, report);
  return report;
}

}  // namespace quorvel::clients::uninstall
