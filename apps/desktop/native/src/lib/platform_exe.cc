/*
 * Finds the path of the running binary (through `_NSGetExecutablePath` on macOS and
 * `/proc/self/exe` elsewhere) and resolves helper binaries next to it. When the binary's path is
 * unknown or the helper is not beside it, the bare name is returned instead, which leaves the
 * lookup to PATH.
 */
#include "platform_exe.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace quorvel::desktop {

namespace fs = std::filesystem;

Result<fs::path> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call, given no buffer, only reports the size it needs in `size`.
  _NSGetExecutablePath(nullptr, &size);
  // The extra zeroed byte keeps the text terminated.
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return fail("executable path too long");
  return fs::path(buf.data());
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  if (exe.empty()) return fail(Error::from_errno(ENOENT));
  return exe;
#endif
}

fs::path sibling_binary(const std::optional<fs::path>& executable, std::string_view name) {
  if (executable && executable->has_parent_path()) {
    fs::path candidate = executable->parent_path() / name;
    struct stat st;
    // Any entry that exists is taken; whether it can be run is not checked.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return fs::path(name);
}

fs::path resolve_sibling_binary(std::string_view name) {
  auto executable = current_executable_path();
  // A failure to find the executable is dropped here and leads to the bare-name fallback.
  return sibling_binary(executable ? std::optional<fs::path>(*executable) : std::nullopt, name);
}

}  // namespace quorvel::desktop
