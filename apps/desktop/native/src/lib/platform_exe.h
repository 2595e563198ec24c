// The running program's executable and the programs installed beside it.
//
// `resolve_sibling_binary` finds a companion program ("quorvel-mcp",
// "quorvel-nmh", "quorvel-desktop") in the folder of the running
// executable: the joined path when something exists there (symbolic links
// followed, any kind of file), else the bare name. It never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace quorvel::desktop {

// /proc/self/exe on Linux, the loader's answer on macOS; the system's error
// when it is unknown.
Result<std::filesystem::path> current_executable_path();

// `name` beside `executable` when it exists, else `name` alone.
std::filesystem::path sibling_binary(const std::optional<std::filesystem::path>& executable,
                                     std::string_view name);

// `sibling_binary` of the running executable.
std::filesystem::path resolve_sibling_binary(std::string_view name);

}  // namespace quorvel::desktop
