#include "firmware_upgrade/device_view.h"

#include "core/paths.h"

namespace firmware_upgrade {

using core::json::Value;

namespace {

const Value& view_member(const Value& v, const char* key) {
  static const Value none;
  return v.is_object() && v.contains(key) ? v[key] : none;
}

// A device-information reading the recorder gave, whatever its form; null while not known.
Value known_reading(const Value& live, const char* field) {
  const Value& entry = view_member(view_member(live, "device_info"), field);
  if (!core::json::text_is(view_member(entry, "state"), "known")) return nullptr;
  return view_member(entry, "value");
}

}  // namespace

// A recorder whose link is lost stays the known device: "disconnected" is its phase's blocker.
Value firmware_device_view(external_recorder::RecorderService& recorder) {
  const Value live = recorder.live_state_copy();
  const Value& device = view_member(live, "device");
  return Value{{"supported", view_member(live, "supported")},
               {"platform", view_member(live, "platform")},
               {"phase", view_member(live, "phase")},
               {"recording", view_member(live, "recording")},
               {"device_connected", !device.is_null()},
               {"device_id", view_member(device, "id")},
               {"session_id", view_member(live, "session_id")},
               {"device_name", view_member(device, "name")},
               {"bluetooth", view_member(live, "bluetooth")},
               {"wifi_phase", view_member(view_member(live, "wifi"), "phase")},
               {"firmware_version", known_reading(live, "firmware")},
               {"wifi_firmware_version", known_reading(live, "wifi_firmware")},
               {"busy", recorder.operation_running()}};
}

Value no_recorder_device_view() {
  return Value{{"supported", false},          {"platform", core::paths::platform_os()},
               {"phase", "unavailable"},      {"recording", nullptr},
               {"device_connected", false},   {"device_id", nullptr},
               {"session_id", nullptr},       {"device_name", nullptr},
               {"bluetooth", "not_checked"},  {"wifi_phase", nullptr},
               {"firmware_version", nullptr}, {"wifi_firmware_version", nullptr},
               {"busy", nullptr}};
}

}  // namespace firmware_upgrade
