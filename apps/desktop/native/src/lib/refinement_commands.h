// Refinement jobs: turning a conversation into a memory card with a local
// agent tool, one run at a time.
//
// `refine_conversation` is a plain blocking function; the caller runs it
// off the main thread. It reads the conversation's detail and content hash
// and the locale under the store mutex ("conversation_not_found"; nothing
// is registered then), releases it, and registers the run under the jobs
// mutex ("lock_poisoned"): a fresh cancel flag becomes the active one, the
// flag it replaces is set (that run is cancelled) and the generation grows
// by 1. The tool then runs holding no mutex, within the time limit. The
// completion holds the jobs mutex throughout: a run that is no longer the
// newest, or whose flag was set, fails with "cli_cancelled" whatever the
// tool produced; otherwise a tool error ends the command with its code, and
// a card is saved (`write_off_main_thread`: the store mutex is not held
// while the save waits for another program's write lock, though the jobs
// mutex is) only while the conversation's content hash is unchanged
// ("conversation_changed"; the earlier card is kept). A tool run that fails
// unexpectedly gives "refine_task_join_error".
//
// `cancel_refinement` sets the active flag, if any, and leaves it
// registered; during a completion it waits for the jobs mutex, at most as
// long as the state's `lock_wait` while the save waits for the write lock. `list_cli_providers` takes no lock and never fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "base/error.h"
#include "command.h"
#include "handoff/cli_refiner.h"
#include "store/model.h"

namespace quorvel::desktop {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct RefineOptions {
  // The tool's time limit; the refiner clamps it to 1..60 s.
  uint64_t timeout_secs = handoff::cli_refiner::kDefaultTimeoutSecs;
  // Test hooks. `after_tool_run` runs once the tool has ended, before the
  // completion takes the jobs mutex; `before_save` runs with the jobs mutex
  // held, once the run is known to be current, before the card is saved.
  std::function<void()> after_tool_run;
  std::function<void()> before_save;
};

// The new card as the tool produced it.
CommandResult<store::MemoryCard> refine_conversation(AppState& state,
                                                     const std::string& conversation_id,
                                                     const std::string& cli_provider,
                                                     const RefineOptions& options = {});

CommandResult<void> cancel_refinement(AppState& state);

// "claude" then "codex", found or not.
CommandResult<std::vector<store::CliProviderInfo>> list_cli_providers();

}  // namespace quorvel::desktop
