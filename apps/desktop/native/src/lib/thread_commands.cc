/*
 * Each command wraps exactly one `QuorvelDb` call. `with_store` takes the store for the length of
 * that call, and `run_command` turns the call's outcome into the `CommandResult` the interface
 * receives. No command touches more than one store operation or keeps any state between calls. The
 * ids and title pass through untouched, so any trimming or validation happens in the store.
 */
#include "thread_commands.h"

#include <string_view>

namespace quorvel::desktop {

CommandResult<std::vector<store::TaskThreadSummary>> list_task_threads(AppState& state) {
  // The listing needs no arguments, so this lambda captures nothing.
  return run_command([&] {
    return with_store(state, [](store::QuorvelDb& db) { return db.list_task_threads(); });
  });
}

CommandResult<std::optional<store::TaskThreadDetail>> get_task_thread_detail(
    AppState& state, const std::string& thread_id) {
  return run_command([&] {
    // An empty optional from the store is a success with no detail, not an error.
    return with_store(state,
                      [&](store::QuorvelDb& db) { return db.get_task_thread_detail(thread_id); });
  });
}

CommandResult<std::optional<store::TaskThreadDetail>> get_conversation_thread_detail(
    AppState& state, const std::string& conversation_id) {
  return run_command([&] {
    return with_store(state, [&](store::QuorvelDb& db) {
      return db.get_conversation_thread_detail(conversation_id);
    });
  });
}

CommandResult<store::TaskThreadSummary> create_task_thread(
    AppState& state, const std::string& title,
    const std::optional<std::string>& initial_conversation_id) {
  // `first` views the caller's string rather than copying it, so it is valid only while
  // `initial_conversation_id` lives. An absent id stays `nullopt`.
  std::optional<std::string_view> first;
  if (initial_conversation_id) first = *initial_conversation_id;
  return run_command([&] {
    return with_store(state, [&](store::QuorvelDb& db) {
      return db.create_task_thread_with_initial(title, first);
    });
  });
}

CommandResult<void> add_conversation_to_thread(AppState& state, const std::string& thread_id,
                                               const std::string& conversation_id) {
  return run_command([&] {
    return with_store(state, [&](store::QuorvelDb& db) {
      // `kManual` marks the link as added by hand, and both `nullopt` arguments leave the link's
      // optional fields unset.
      return db.add_conversation_to_thread(thread_id, conversation_id, std::nullopt,
                                           store::LinkOrigin::kManual, std::nullopt);
    });
  });
}

CommandResult<void> remove_conversation_from_thread(AppState& state, const std::string& thread_id,
                                                    const std::string& conversation_id) {
  return run_command([&] {
    return with_store(state, [&](store::QuorvelDb& db) {
      return db.remove_conversation_from_thread(thread_id, conversation_id);
    });
  });
}

CommandResult<void> merge_task_threads(AppState& state, const std::string& source_thread_id,
                                       const std::string& target_thread_id) {
  return run_command([&] {
    // The order matters: the first id's items move and that thread is deleted, so swapping the
    // arguments would delete the other thread.
    return with_store(state, [&](store::QuorvelDb& db) {
      return db.merge_task_threads(source_thread_id, target_thread_id);
    });
  });
}

CommandResult<void> delete_task_thread(AppState& state, const std::string& thread_id) {
  // The id goes to the store untrimmed, so an id with stray spaces names no thread.
  return run_command([&] {
    return with_store(state,
                      [&](store::QuorvelDb& db) { return db.delete_task_thread(thread_id); });
  });
}

}  // namespace quorvel::desktop
