/*
 * Gathers the facts that decide whether a lost recorder link may be restored, and judges them.
 * recovery_view lays the stored recorder and the preferences over a copy of the live state.
 * recovery_authorized reads only that value and the ids passed in, and changes nothing, so it can
 * be asked again on a newer view.
 */
#include "external_recorder/sync/trusted_reconnect.h"

#include "external_recorder/sync/device_preferences.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

Value recovery_view(batches::ManagementDocument& document, const core::Clock& clock) {
  Value view = document.service()->live_state_copy();
  view["trusted_device"] = document.read([](const Value& d) { return json::member(d, "trusted_device"); });
  view["preferences"] = device_sync_preferences(document, clock);
  return view;
}

bool recovery_authorized(const Value& view, std::string_view device_id, std::optional<std::string_view> owner_id,
                         std::optional<std::string_view> current_owner_id) {
  if (json::is_true(json::member(json::member(view, "preferences"), "connection_paused"))) return false;
  if (!json::text_is(json::member(json::member(view, "trusted_device"), "id"), device_id)) return false;
  if (!json::member(view, "management_error").is_null()) return false;
  const Value& live_device = json::member(json::member(view, "device"), "id");
  // A missing or null id means no device is live, which does not block recovery.
  if (live_device.is_string() && !json::text_is(live_device, device_id)) return false;
  if (!json::member(view, "session_id").is_null()) return false;
  const Value& phase = json::member(view, "phase");
  // An attempt for "o-1" is refused once "o-2" is current, or when no owner is left.
  if (owner_id)
    return current_owner_id && *current_owner_id == *owner_id &&
           (json::text_is(phase, "connected") || json::text_is(phase, "auth_required") ||
            json::text_is(phase, "disconnected"));
  return !current_owner_id && json::text_is(phase, "disconnected");
}

}  // namespace external_recorder::sync
