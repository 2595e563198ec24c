// Handing a conversation over to another agent or chat service.
//
// `prepare_handoff` builds the preview for a target (whether its
// application is installed is asked while the store is held; a web chat
// service counts as installed without asking) and remembers the prepared
// route under the preview's handoff id. The map keeps at most
// `kMaxPreparedRoutes` routes: one more drops the one created earliest.
//
// `execute_handoff` checks the route ("handoff_not_prepared",
// "conversation_not_found", "handoff_route_mismatch",
// "handoff_preview_required"), records the delivery in one transaction (the
// event, and for a web chat service a pending injection), removes the route,
// and only then, with no lock held, copies the text to the clipboard and
// opens the target. A failed check or delivery leaves the route in place.
// Neither the clipboard nor the launch can fail the command: their outcome
// is reported in the result and its launch note. An injection token that is
// not of the form `inj_` + 32 base64url characters never goes into an
// address; the target is then not opened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app_state.h"
#include "command.h"
#include "payloads.h"
#include "store/model.h"

namespace quorvel::desktop {

inline constexpr size_t kMaxPreparedRoutes = 128;

// Lock order: store, then prepared routes.
CommandResult<store::HandoffPreview> prepare_handoff(AppState& state,
                                                     const HandoffPreparePayload& payload);

// Lock order: store, then prepared routes; both released before the
// clipboard and the launch.
CommandResult<store::HandoffExecuteResult> execute_handoff(AppState& state,
                                                           const HandoffExecutePayload& payload);

// Whether `token` is an injection token fit for an address fragment:
// `^inj_[A-Za-z0-9_-]{32}$`.
bool is_injection_token(std::string_view token);

// "mcp_guide_launched", "web_inject_launched", "clipboard_launched", or
// "clipboard_only" when the target was not opened.
std::string_view launch_note(store::HandoffDeliveryMode mode, bool launched);

}  // namespace quorvel::desktop
