// The task-thread commands.
//
// Each command takes the store mutex ("db_lock_poisoned" when broken), runs
// one store operation with its arguments exactly as received (the store
// trims the title and the first conversation id where it does so) and
// releases the mutex. A failed store operation ends the command with its
// message and has rolled back:
//   - `create_task_thread` with a first conversation that is not blank and
//     names no live conversation fails with "conversation_not_found" and
//     leaves no thread behind;
//   - `add_conversation_to_thread` and `merge_task_threads` fail on the
//     foreign key when the thread added or merged into, or the conversation
//     added, does not exist, and change nothing.
// Ids that name nothing are no error for the reads (none), for removing,
// deleting and for merging from a missing thread. A manual addition is
// linked with origin "manual", no parent conversation and no handoff id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "command.h"
#include "store/model.h"

namespace quorvel::desktop {

// At most 200 threads, most recently touched first.
CommandResult<std::vector<store::TaskThreadSummary>> list_task_threads(AppState& state);

// None when the thread does not exist.
CommandResult<std::optional<store::TaskThreadDetail>> get_task_thread_detail(
    AppState& state, const std::string& thread_id);

// The thread holding the conversation; none when it is in no thread.
CommandResult<std::optional<store::TaskThreadDetail>> get_conversation_thread_detail(
    AppState& state, const std::string& conversation_id);

// The new thread, with the first conversation as its item 0 when given.
CommandResult<store::TaskThreadSummary> create_task_thread(
    AppState& state, const std::string& title,
    const std::optional<std::string>& initial_conversation_id);

CommandResult<void> add_conversation_to_thread(AppState& state, const std::string& thread_id,
                                               const std::string& conversation_id);

CommandResult<void> remove_conversation_from_thread(AppState& state, const std::string& thread_id,
                                                    const std::string& conversation_id);

// Moves the items of `source_thread_id` after those of `target_thread_id`
// and deletes the source thread; equal ids change nothing.
CommandResult<void> merge_task_threads(AppState& state, const std::string& source_thread_id,
                                       const std::string& target_thread_id);

CommandResult<void> delete_task_thread(AppState& state, const std::string& thread_id);

}  // namespace quorvel::desktop
