/*
 * Runs a refinement in three phases that never hold a mutex across the tool run. First the inputs
 * are read under the store mutex. Next the run is registered under the jobs mutex, which cancels
 * any earlier run. Then the tool runs with no mutex held, and the completion retakes the jobs
 * mutex before the card is saved. A shared cancel flag and a generation counter let a newer run or
 * `cancel_refinement` invalidate a run still in progress.
 */
#include "refinement_commands.h"

#include <optional>
#include <utility>

#include "store/db.h"

namespace quorvel::desktop {
namespace {

// What a run starts from, read under the store mutex.
struct RefineInput {
  store::RefinementSnapshot snapshot;
  store::ReleaseLocale locale = store::ReleaseLocale::kZhCn;
};

// The snapshot is read first, so an unknown conversation fails before the settings are read; each
// read fails with the store's own error.
Result<RefineInput> read_refine_input(store::QuorvelDb& db, const std::string& conversation_id) {
  auto snapshot = db.refinement_snapshot(conversation_id);
  if (!snapshot) return fail(snapshot.error());
  auto settings = db.get_settings();
  if (!settings) return fail(settings.error());
  return RefineInput{std::move(*snapshot), settings->locale};
}

// The tool's outcome; none when the run failed unexpectedly.
std::optional<Result<store::MemoryCard>> run_tool(const RefineInput& input,
                                                  const std::string& provider,
                                                  const std::atomic<bool>* cancel,
                                                  uint64_t timeout_secs) {
  // Any exception from the refiner becomes none, so the caller can tell an unexpected failure
  // apart from an error result returned by the tool.
  try {
    return handoff::cli_refiner::refine_with_local_cli(input.snapshot.detail,
                                                       input.snapshot.content_hash, provider,
                                                       input.locale, cancel, timeout_secs);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Swaps in the new flag and sets the old one, so a run still working sees its cancel and later
// fails `finish`. Example: generation 3 returns 4, and run 3's `finish(3)` then fails.
uint64_t RefinementJobs::register_run(CancelFlag flag) {
  CancelFlag previous = std::exchange(active, std::move(flag));
  if (previous) previous->store(true, std::memory_order_release);
  return ++generation;
}

// Only the newest run whose flag is unset succeeds. When the generation matches, the active flag
// is cleared whether or not it was set. When it does not match, a newer run owns the flag and it
// is left alone.
Status RefinementJobs::finish(uint64_t run_generation) {
  if (run_generation != generation) return fail("cli_cancelled");
  CancelFlag flag = std::exchange(active, nullptr);
  if (!flag || flag->load(std::memory_order_acquire)) return fail("cli_cancelled");
  return {};
}

CommandResult<store::MemoryCard> refine_conversation(AppState& state,
                                                     const std::string& conversation_id,
                                                     const std::string& cli_provider,
                                                     const RefineOptions& options) {
  return run_command([&]() -> CommandResult<store::MemoryCard> {
    auto input = with_store(
        state, [&](store::QuorvelDb& db) { return read_refine_input(db, conversation_id); });
    if (!input) return std::unexpected(input.error());

    // The jobs table keeps one reference and the tool gets the raw pointer, which stays valid
    // because `cancel` lives until this function returns.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    uint64_t generation = 0;
    {
      auto jobs = state.refinement_jobs.lock();
      if (!jobs) return std::unexpected(command_error(jobs.error()));
      generation = (*jobs)->register_run(cancel);
    }

    auto outcome = run_tool(*input, cli_provider, cancel.get(), options.timeout_secs);
    if (options.after_tool_run) options.after_tool_run();

    // The completion: jobs mutex first, then the store for the save.
    auto jobs = state.refinement_jobs.lock();
    if (!jobs) return std::unexpected(command_error(jobs.error()));
    // Currency is checked before the tool's outcome, so a superseded or cancelled run reports
    // cli_cancelled whether the tool succeeded or failed.
    if (auto current = (*jobs)->finish(generation); !current) {
      return std::unexpected(command_error(current.error()));
    }
    if (!outcome) return std::unexpected(std::string("refine_task_join_error"));
    if (!*outcome) return std::unexpected(command_error(outcome->error()));
    if (options.before_save) options.before_save();
    auto saved = write_off_main_thread(
        state, [&](store::QuorvelDb& db) { return db.save_refinement_if_current(**outcome); });
    if (!saved) return std::unexpected(saved.error());
    return std::move(**outcome);
  });
}

CommandResult<void> cancel_refinement(AppState& state) {
  return run_command([&]() -> CommandResult<void> {
    auto jobs = state.refinement_jobs.lock();
    if (!jobs) return std::unexpected(command_error(jobs.error()));
    // Only sets the flag and does not clear it; the run's own `finish` clears it.
    if ((*jobs)->active) (*jobs)->active->store(true, std::memory_order_release);
    return {};
  });
}

CommandResult<std::vector<store::CliProviderInfo>> list_cli_providers() {
  return run_command([]() -> CommandResult<std::vector<store::CliProviderInfo>> {
    return handoff::cli_refiner::detect_cli_providers();
  });
}

}  // namespace quorvel::desktop
