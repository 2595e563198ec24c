// Conventions every desktop command follows.
//
// A command ends with a value or an error string, the rejection the
// interface receives. Error strings take three forms: a snake_case code
// ("db_lock_poisoned"); a code, a colon and a detail ("unknown_source:" and
// the text given, or "scan_task_failed: " and the cause); or the outermost
// message of a store or processing error, without its causes.
//
// Every command body runs inside `run_command`, whose catch-all turns a
// failure escaping the body into the error string "internal_error: " and
// its description. The failure unwinds through any lock guard the body
// holds first, which marks that mutex broken. `with_store` takes the store
// mutex for one body and maps its Error to the error string.
//
// Work off the main thread writes through `write_off_main_thread`, which
// never waits for another program's write lock while holding the store
// mutex: the main thread's commands, reads included, would wait behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app_state.h"
#include "base/error.h"

namespace quorvel::desktop {

template <typename T>
using CommandResult = std::expected<T, std::string>;

// The error string of a store or processing error: its outermost message.
inline std::string command_error(const Error& e) { return e.message(); }
// A command's rejection with that error string, or with a code as it is.
inline std::unexpected<std::string> rejected(const Error& e) {
  return std::unexpected(command_error(e));
}
inline std::unexpected<std::string> rejected(std::string_view code) {
  return std::unexpected(std::string(code));
}
// "{code}:{detail}", as "unknown_source:" and the text given.
std::string error_with_detail(std::string_view code, std::string_view detail);
// "{code}: {cause}", as "scan_task_failed: " and the cause.
std::string error_with_cause(std::string_view code, std::string_view cause);

// Milliseconds since 1970 UTC at `t`, the fraction dropped; 0 before 1970.
int64_t epoch_ms_at(std::chrono::system_clock::time_point t);
// `epoch_ms_at` of the system clock now: every "now" of the commands.
int64_t current_epoch_ms();

// A Result as a command outcome.
template <typename T>
CommandResult<T> to_command(Result<T> r) {
  if (!r) return std::unexpected(command_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs one command body behind the catch-all.
template <typename F>
auto run_command(F&& body) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(body)();
  } catch (const std::exception& e) {
    return std::unexpected(error_with_cause("internal_error", e.what()));
  } catch (...) {
    return std::unexpected(std::string("internal_error"));
  }
}

// Runs `body(QuorvelDb&) -> Result<T>` holding the store mutex; a broken
// mutex gives "db_lock_poisoned" without running it.
template <typename F>
auto with_store(AppState& state, F&& body)
    -> CommandResult<typename std::invoke_result_t<F, store::QuorvelDb&>::value_type> {
  auto db = state.db();
  if (!db) return std::unexpected(command_error(db.error()));
  return to_command(std::forward<F>(body)(**db));
}

// Runs the write `body(QuorvelDb&) -> Result<T>` for work off the main
// thread: on the shared connection when the write lock is free at once,
// else on a connection of its own that waits up to the state's
// `lock_wait`, with the store mutex released. The body's first statement
// must take the write lock (an immediate transaction, or a single write), so
// that a refusal at once leaves nothing written. "db_lock_poisoned" without
// running it when the store mutex is broken.
template <typename F>
auto write_off_main_thread(AppState& state, F&& body)
    -> CommandResult<typename std::invoke_result_t<F, store::QuorvelDb&>::value_type> {
  std::filesystem::path path;
  {
    auto db = state.db();
    if (!db) return std::unexpected(command_error(db.error()));
    auto at_once = [&] {
      store::LockWaitScope no_wait(**db, std::chrono::milliseconds::zero());
      return body(**db);
    }();
    if (at_once || !store::lock_wait_ran_out(at_once.error())) return to_command(std::move(at_once));
    path = (*db)->path();
  }
  auto own = store::QuorvelDb::open_read_write(path, state.lock_wait());
  if (!own) return std::unexpected(command_error(own.error()));
  return to_command(body(*own));
}

}  // namespace quorvel::desktop
