/*
 * Implements the macOS platform by running system tools through the shared helpers in
 * platform_tools.h. Each query or launch is one subprocess under the limit of its kind, and both
 * methods that take an application try its bundle identifiers in order and stop at the first that
 * succeeds.
 */
#include "platform_macos.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform_tools.h"

namespace quorvel::desktop {
namespace {

class MacosPlatform final : public DesktopPlatform {
 public:
  MacosPlatform(DesktopEnv env, ToolLimits limits) : env_(std::move(env)), limits_(limits) {}

  bool app_installed(const AppIdentity& app) override {
    // Standard output is captured because `mdfind_found` judges the answer by what mdfind printed,
    // not by its exit status alone.
    base::subprocess::RunOptions options = tool_options(env_, limits_.probe);
    options.stdout_mode = base::subprocess::Output::kCapture;
    for (std::string_view id : app.bundle_ids) {
      auto run = base::subprocess::run(mdfind_args(id), options);
      // A run that could not be started counts as not found for this identifier, and the loop
      // moves on to the next one.
      if (run && mdfind_found(*run)) return true;
    }
    return false;
  }

  bool open_app(const AppIdentity& app) override {
    for (std::string_view id : app.bundle_ids) {
      if (run_tool(open_bundle_args(id), launch_options())) return true;
    }
    return false;
  }

  bool open_url(std::string_view url) override {
    return run_tool(open_url_args(url), launch_options());
  }

  bool copy_to_clipboard(std::string_view text) override {
    return pipe_to_tool({"pbcopy"}, text, tool_options(env_, limits_.copy));
  }

 private:
  // Launches use the launch limit and send `open`'s output and errors to this process's own
  // streams instead of capturing them.
  base::subprocess::RunOptions launch_options() const {
    base::subprocess::RunOptions options = tool_options(env_, limits_.launch);
    options.stdout_mode = options.stderr_mode = base::subprocess::Output::kInherit;
    return options;
  }

  const DesktopEnv env_;
  const ToolLimits limits_;
};

}  // namespace

std::vector<std::string> mdfind_args(std::string_view bundle_id) {
  return {"mdfind", fmt::format("kMDItemCFBundleIdentifier == '{}'", bundle_id)};
}

bool mdfind_found(const base::subprocess::RunResult& run) {
  if (!run.succeeded()) return false;
  // An output of only white space, such as a lone newline, counts as not found even when the exit
  // status is 0.
  return !base::utf8::trim(base::utf8::repair(run.out)).empty();
}

std::vector<std::string> open_bundle_args(std::string_view bundle_id) {
  return {"open", "-b", std::string(bundle_id)};
}

std::vector<std::string> open_url_args(std::string_view url) { return {"open", std::string(url)}; }

std::unique_ptr<DesktopPlatform> make_macos_platform(DesktopEnv env, ToolLimits limits) {
  return std::make_unique<MacosPlatform>(std::move(env), limits);
}

}  // namespace quorvel::desktop
