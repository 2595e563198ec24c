// Canned desktop commands over the real store, for the window test.
//
// `bind_fake_commands` serves the commands the page calls at start-up and
// for its list (get_bootstrap_state, list_conversations, list_task_threads,
// get_conversation_detail and a few that answer null or nothing), plus
// `scan_now`, answered from a thread of its own. Every other name is no
// command. The tray's scan fails with "fake_scan_failed". Every call that
// reaches the dispatcher is counted.
#pragma once

#include <atomic>

#include "app_state.h"
#include "dispatch.h"

namespace quorvel::desktop::window_test {

inline std::atomic<int> dispatched_calls{0};

CommandBinding bind_fake_commands(AppState& state);

}  // namespace quorvel::desktop::window_test
