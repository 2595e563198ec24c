// Refining a conversation into a memory card with a local agent tool.
//
// The tools are the Claude Code CLI (`claude`, override QUORVEL_CLAUDE_BIN)
// and the Codex CLI (`codex`, override QUORVEL_CODEX_BIN). `find_executable`
// looks for one: the override alone when it is set and not blank, else the
// absolute entries of PATH, then a few well-known folders; the first regular
// file wins (the execute bit is not tested). Relative candidates are made
// absolute (the override) or skipped (PATH entries), because the tool runs
// in a private folder.
//
// `refine_with_local_cli` runs one tool once: the redacted context pack
// wrapped in an extraction prompt goes to its standard input, one JSON
// object with goal, decisions, constraints and open questions is expected on
// its standard output. The tool runs in a new private folder, in a session
// and process group of its own, from an argument list. Three threads serve
// its non-blocking pipes while the caller's thread polls every 10 ms for the
// cancel flag, the deadline and the tool's exit. On cancel or timeout the
// whole group is killed; after a normal exit, what is left of the group is
// killed too. No run leaves a process, a descriptor or the folder behind.
// Errors are the codes "unsupported_cli_provider", "cli_not_installed",
// "cli_spawn_failed", "cli_cancelled", "cli_timeout", "cli_wait_failed",
// "cli_input_failed", "cli_stderr_failed", "cli_stdout_failed",
// "cli_failed" and "invalid_cli_output", or an input/output error's own
// message. The run does not touch the store.
//
// `render_memory_card_markdown` renders a card's four parts under headings
// in the card's language; it never fails and does not redact.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "store/model.h"

namespace quorvel::handoff::cli_refiner {

inline constexpr uint64_t kDefaultTimeoutSecs = 60;

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const char* override_var);

// The two tools, "claude" then "codex", found or not.
std::vector<store::CliProviderInfo> detect_cli_providers();

// `timeout_secs` is clamped to 1..60. `cancel` may be null.
Result<store::MemoryCard> refine_with_local_cli(const store::ConversationDetail& conversation,
                                                std::string_view source_content_hash,
                                                std::string_view provider,
                                                store::ReleaseLocale locale,
                                                const std::atomic<bool>* cancel,
                                                uint64_t timeout_secs = kDefaultTimeoutSecs);

std::string render_memory_card_markdown(store::ReleaseLocale locale, std::string_view goal,
                                        const std::vector<std::string>& decisions,
                                        const std::vector<std::string>& constraints,
                                        const std::vector<std::string>& open_questions);

// The building blocks of a run, exposed for their own tests. -------------

// The object a tool must print.
struct RefinedJsonPayload {
  std::string goal;
  std::vector<std::string> decisions;
  std::vector<std::string> constraints;
  std::vector<std::string> open_questions;
};

// The one JSON object between the first "{" and the last "}" of `output`;
// repeated keys, wrong types and a payload without any non-blank text fail
// with "invalid_cli_output".
Result<RefinedJsonPayload> extract_json_object(std::string_view output);

// The deadline and stop flag shared by the threads of one run. A time-out
// (deadline passed or stop flag set) fails with "cli_timeout".
struct IoDeadline {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* stop = nullptr;

  // Runs one read or write (`op` returns its count or -1 with errno),
  // again after 2 ms while it would block and at once when interrupted.
  Result<size_t> retry(const std::function<ssize_t()>& op) const;
};

// Reads non-blocking `fd` to its end, keeping the first `cap` bytes and
// discarding the rest; closes it.
Result<std::string> drain(base::UniqueFd fd, size_t cap, const IoDeadline& io);

}  // namespace quorvel::handoff::cli_refiner
