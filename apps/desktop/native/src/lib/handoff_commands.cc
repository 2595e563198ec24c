#include "handoff_commands.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/pattern.h"
#include "handoff/handoff_preview.h"
#include "platform.h"

namespace quorvel::desktop {
namespace {

const RE2& injection_token_re() {
  static const RE2& re =
      base::pattern::compile_or_die(R"(^inj_[A-Za-z0-9_-]{32}$)", "valid injection token regex");
  return re;
}

PreparedRoute route_of(const store::HandoffPreview& preview) {
  return PreparedRoute{
      .from_conversation_id = preview.from_conversation_id,
      .created_at = std::chrono::steady_clock::now(),
      .is_cross_boundary_to_cloud = preview.is_cross_boundary_to_cloud,
      .requires_preview_modal = preview.requires_preview_modal,
      .from_source = preview.from_source_id,
      .target_source = preview.target_source_id,
  };
}

// Makes room for one more route by dropping the one created earliest (on
// equal instants, the first found).
void evict_oldest_when_full(PreparedRoutes& routes) {
  if (routes.size() < kMaxPreparedRoutes) return;
  auto oldest = std::min_element(routes.begin(), routes.end(), [](const auto& a, const auto& b) {
    return a.second.created_at < b.second.created_at;
  });
  routes.erase(oldest);
}

// Whether the handoff being executed is the one prepared: same conversation
// (still of the source it was prepared from), same target, and a required
// preview confirmed.
CommandResult<void> check_route(const PreparedRoute& route, const HandoffExecutePayload& payload,
                                store::SourceId stored_source, store::SourceId target) {
  if (route.from_conversation_id != payload.from_conversation_id ||
      route.from_source != stored_source || route.target_source != target) {
    return rejected("handoff_route_mismatch");
  }
  if (route.requires_preview_modal && !payload.preview_confirmed) {
    return rejected("handoff_preview_required");
  }
  return {};
}

// Checks the prepared route and records the delivery, holding the store and
// then the prepared routes; both are released when this returns. On success
// the route is gone and the result is the injection token of a web target.
CommandResult<std::optional<std::string>> record_delivery(AppState& state,
                                                          const HandoffExecutePayload& payload,
                                                          store::SourceId target) {
  auto db = state.db();
  if (!db) return rejected(db.error());
  auto settings = (*db)->get_settings();
  if (!settings) return rejected(settings.error());

  auto routes = state.prepared_routes.lock();
  if (!routes) return rejected(routes.error());
  auto route = (*routes)->find(payload.handoff_id);
  if (route == (*routes)->end()) return rejected("handoff_not_prepared");

  auto summary = (*db)->get_conversation_summary(payload.from_conversation_id);
  if (!summary) return rejected(summary.error());
  if (!*summary) return rejected("conversation_not_found");
  if (auto ok = check_route(route->second, payload, (*summary)->source_id, target); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  auto token = (*db)->deliver_handoff(store::HandoffDelivery{
      .handoff_id = payload.handoff_id,
      .from_conversation_id = route->second.from_conversation_id,
      .target = target,
      .locale = settings->locale,
      .desensitized = payload.desensitized,
      .preview_confirmed = payload.preview_confirmed,
      .cross_boundary_to_cloud = route->second.is_cross_boundary_to_cloud,
      .always_preview_next_time = payload.always_preview_next_time,
      .payload_text = payload.payload_text,
  });
  if (!token) return rejected(token.error());
  (*routes)->erase(route);
  return std::move(*token);
}

// Opens the target. A token that is not a well-formed injection token is
// never put into an address: the target is then left closed.
bool open_target(DesktopPlatform& platform, store::SourceId target,
                 const std::optional<std::string>& token) {
  if (token && !is_injection_token(*token)) return false;
  return launch_target_app(platform, target, token);
}

}  // namespace

bool is_injection_token(std::string_view token) {
  return RE2::FullMatch(token, injection_token_re());
}

std::string_view launch_note(store::HandoffDeliveryMode mode, bool launched) {
  if (!launched) return "clipboard_only";
  switch (mode) {
    case store::HandoffDeliveryMode::kMcpGuide: return "mcp_guide_launched";
    case store::HandoffDeliveryMode::kWebInject: return "web_inject_launched";
    case store::HandoffDeliveryMode::kClipboard: return "clipboard_launched";
  }
  return "clipboard_only";
}

CommandResult<store::HandoffPreview> prepare_handoff(AppState& state,
                                                     const HandoffPreparePayload& payload) {
  return run_command([&]() -> CommandResult<store::HandoffPreview> {
    auto target = store::SourceId::from_str(payload.target_source_id);
    if (!target) return rejected(target.error());
    auto db = state.db();
    if (!db) return rejected(db.error());
    const handoff::HandoffChoice choice{
        .target = *target,
        .desensitize_override = payload.desensitize_override,
        .target_installed = detect_installed_app(state.platform(), *target),
    };
    auto preview = handoff::prepare_handoff_preview(**db, payload.conversation_id, choice);
    if (!preview) return rejected(preview.error());

    auto routes = state.prepared_routes.lock();
    if (!routes) return rejected(routes.error());
    evict_oldest_when_full(**routes);
    (**routes)[preview->handoff_id] = route_of(*preview);
    return std::move(*preview);
  });
}

CommandResult<store::HandoffExecuteResult> execute_handoff(AppState& state,
                                                           const HandoffExecutePayload& payload) {
  return run_command([&]() -> CommandResult<store::HandoffExecuteResult> {
    auto target = store::SourceId::from_str(payload.target_source_id);
    if (!target) return rejected(target.error());
    auto token = record_delivery(state, payload, *target);
    if (!token) return std::unexpected(std::move(token.error()));

    // No lock is held from here on.
    store::HandoffExecuteResult result;
    result.handoff_id = payload.handoff_id;
    result.delivery_mode = target->delivery_mode();
    result.copied_to_clipboard = state.platform().copy_to_clipboard(payload.payload_text);
    result.launched_target = open_target(state.platform(), *target, *token);
    result.launch_note = launch_note(result.delivery_mode, result.launched_target);
    return result;
  });
}

}  // namespace quorvel::desktop
