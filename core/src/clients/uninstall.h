// Taking out what names an installation being removed.
//
// The programs write their own paths into other programs' files: the four
// agents' `quorvel_handoff` entries (mcp_config.h), the browsers' host
// manifests (native_messaging.h) and the start-at-login entry
// (autostart.h). `take_out_within` takes out each of them that starts a
// program inside a folder and leaves those starting programs elsewhere.
// The agents' files and the manifests are copied into the backup folder
// first, which is created only when a copy is written; start at login is
// switched off without a copy, as the settings do.
//
// It needs no store and never creates one. The store is opened only once
// something was taken out, only when a file stands at its path and only
// when that file is a current store, which is neither filled in nor
// upgraded; it then records that the entries are gone and that start at
// login is off. Without it, everything is taken out all the same (the
// start-at-login entry directly), and a file that stands there but cannot
// be opened as a current store (an empty one, an older version's) is
// noted and left as it was.
//
// A file that cannot be read, parsed or safely changed is named with the
// reason and with what to take out of it by hand, and the rest is taken out
// all the same. A file the safe-editing protocol refuses to read (one
// reached through a symbolic link, say) is read once more through its
// links, only to look: it is named when it holds an entry starting a
// program inside the folder, or cannot be read or parsed that way either;
// it is never changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/platform_paths.h"
#include "clients/mcp_config.h"
#include "clients/native_messaging.h"

namespace quorvel::clients::uninstall {

// Where the programs' paths may stand in other programs' files.
struct Places {
  mcp_config::ClientConfigPaths clients;  // the agents' files, the backup folder, the store
  std::vector<native_messaging::BrowserManifestDir> browsers;
  std::optional<std::filesystem::path> autostart_file;  // none without a home folder
  base::platform::Os os = base::platform::current_os();

  // This user's, for the store in `data_dir`. Reads the environment only.
  static Places from_env(const std::filesystem::path& data_dir);
};

// One thing taken out of another program's file, and the copies kept of
// the files changed (none for the start-at-login entry; Claude Code's and
// Cursor's permissions files besides their server files).
struct TakenOut {
  std::string what;  // "the quorvel_handoff entry of codex", "the Chromium host manifest"
  std::filesystem::path file;
  std::vector<config_edit::KeptCopy> copies;
};

// A file left as it was: `text` says which file was at fault and why, and
// what the user takes out by hand, naming the file that links lead to;
// `copies` are those kept before the failure.
struct LeftAsItWas {
  std::filesystem::path file;
  std::string text;
  std::vector<config_edit::KeptCopy> copies;
};

struct Report {
  std::vector<TakenOut> taken_out;
  std::vector<LeftAsItWas> left;
  // Why the store, which stands there, could not be opened or could not
  // record that start at login is off; none otherwise.
  std::optional<std::string> store_note;

  bool complete() const { return left.empty(); }
};

Report take_out_within(const Places& places, const std::filesystem::path& folder);

}  // namespace quorvel::clients::uninstall
