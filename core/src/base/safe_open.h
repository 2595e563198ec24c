// Opening files and directories we do not own, safely.
//
// `open_directory` reaches a directory from / one component at a time with
// O_NOFOLLOW, so a symbolic link anywhere on the way is refused.
// `open_checked` opens a file below a directory descriptor the same way and
// accepts only a regular file with exactly one hard link (optionally no
// larger than a limit). Refusals carry the message "unsafe source path";
// system failures carry the system error. A directory refused for being, or
// passing through, something other than a directory also says, as its last
// cause, which path it was and what is there ("... is a regular file"). A
// symbolic link on the way is a refusal ("unsafe source path", "... is a
// symbolic link") that carries ELOOP, the system's code for a link met by a
// no-follow open; only when the path does not exist behind the link is the
// error the system's "not found" (with the link named as its last cause),
// so that callers can tell a missing folder apart. Descriptors are
// close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/platform_paths.h"

namespace quorvel::base {

inline constexpr const char* kUnsafeSourcePath = "unsafe source path";

// Makes `p` absolute against the current directory without touching the file
// system ("." components dropped, ".." kept); on macOS /var and /tmp are then
// mapped to /private/var and /private/tmp.
Result<std::filesystem::path> absolute_desktop_path(const std::filesystem::path& p);
// The /var and /tmp mapping alone, applied to an absolute normalised path.
std::filesystem::path map_private_prefix(const std::filesystem::path& abs);
// The same, with the platform named explicitly.
Result<std::filesystem::path> absolute_desktop_path_for(platform::Os os,
                                                        const std::filesystem::path& p);

// What a file of mode `mode` is, in words: "a symbolic link", "a folder",
// "a named pipe", "a socket", "a device" or "a regular file".
std::string_view file_kind(mode_t mode);

// The refusal of a path that is, or passes through, the symbolic link
// `link`, and the test for one.
Error symbolic_link_refusal(const std::filesystem::path& link);
bool is_symbolic_link_refusal(const Error& e);
// `e` with `advice` after the reason that ends it ("... is a symbolic link;
// advice") when it is the refusal of a symbolic link; otherwise `e`.
Error advise_on_symbolic_link(Error e, std::string_view advice);

Result<UniqueFd> open_directory(const std::filesystem::path& dir);
Result<UniqueFd> open_checked(int dir_fd, const std::filesystem::path& relative,
                              std::optional<uint64_t> max_size);

// Creates `dir` and its missing ancestors with mode 0700, walking from / with
// O_NOFOLLOW so nothing is created inside the target of a symbolic link: a
// link on the way is refused (`symbolic_link_refusal`).
Status create_private_dirs(const std::filesystem::path& abs_dir);

}  // namespace quorvel::base
