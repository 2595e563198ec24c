#include "platform_exe.h"

#include <sys/stat.h>

#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

namespace quorvel::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return fs::path(buf.data());
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
#endif
}

fs::path sibling_binary(const std::optional<fs::path>& executable, std::string_view name) {
  if (executable && executable->has_parent_path()) {
    fs::path candidate = executable->parent_path() / name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return fs::path(name);
}

fs::path resolve_sibling_binary(std::string_view name) {
  return sibling_binary(current_executable_path(), name);
}

}  // namespace quorvel::desktop
