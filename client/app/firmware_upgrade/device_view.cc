#include "firmware_upgrade/device_view.h"

#include "core/paths.h"

namespace firmware_upgrade {

using core::json::Value;

namespace {

const Value& view_member(const Value& v, const char* key) {
  static const Value none;
  return v.is_object() && v.contains(key) ? v[key] : none;
}

// A device-information reading the recorder gave; null while unknown.
Value known_reading(const Value& live, const char* field) {
  const Value& entry = view_member(view_member(live, "device_info"), field);
  if (!core::json::text_is(view_member(entry, "state"), "known")) return nullptr;
  const Value& value = view_member(entry, "value");
  return value.is_string() ? value : Value(nullptr);
}

}  // namespace

Value firmware_device_view(external_recorder::RecorderService& recorder) {
  const Value live = recorder.live_state_copy();
  const Value& device = view_member(live, "device");
  const Value& phase = view_member(live, "phase");
  const bool present = device.is_object() && !core::json::text_is(phase, "disconnected");
  return Value{{"supported", view_member(live, "supported").is_boolean() ? view_member(live, "supported") : Value(false)},
               {"platform", view_member(live, "platform")},
               {"phase", phase},
               {"recording", view_member(live, "recording")},
               {"device_connected", present},
               {"device_id", present ? view_member(device, "id") : Value(nullptr)},
               {"session_id", present ? view_member(live, "session_id") : Value(nullptr)},
               {"device_name", present ? view_member(device, "name") : Value(nullptr)},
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
