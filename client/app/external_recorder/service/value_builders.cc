/*
 * Turns recorder readings into JSON for the live state and decides which device information fields
 * to ask for. An absent reading becomes null or an unavailable value, not an error; only the read
 * plan can be refused.
 */
#include "external_recorder/service/value_builders.h"

namespace external_recorder::service {

using core::json::Value;

std::optional<std::string> cancel_reason(const std::atomic<uint32_t>& flag) {
  if (flag.load(std::memory_order_acquire) == 0) return std::nullopt;
  return std::string(kCanceledText);
}

Value storage_value(const StorageReading& reading) {
  const auto* known = std::get_if<StorageKnown>(&reading);
  if (known == nullptr) return Value{{"available", false}};
  // The subtraction is unsigned, so a free figure above the total, such as 120 of 100, gives 0
  // instead of wrapping to a huge number.
  const uint64_t used = known->total_mb >= known->free_mb ? known->total_mb - known->free_mb : 0;
  return Value{{"available", true}, {"free_mb", known->free_mb}, {"total_mb", known->total_mb}, {"used_mb", used}};
}

Value live_capture_value(const std::optional<CaptureDetail>& capture) {
  if (!capture) return nullptr;
  return Value{{"name", capture->name ? Value(*capture->name) : Value(nullptr)},
               {"seconds", capture->seconds ? Value(*capture->seconds) : Value(nullptr)}};
}

Value unknown_device_info_field() {
  return Value{{"attempts", 0}, {"error", nullptr},    {"failures", 0},     {"read_at", nullptr},
               {"retry_after", nullptr}, {"state", "unknown"}, {"value", nullptr}};
}

core::Result<DeviceInfoReadPlan> device_info_read_blocker(const DeviceInfoReadContext& c) {
  if (c.capturing) return core::fail(kCapturingRefusalText);
  if (c.hotspot_owned || c.hotspot_busy) return core::fail(kWifiOwnsLinkText);
  const Value& prev = c.previous;
  // Earlier results count only for the same session and the same recorder; otherwise the old
  // failures and retry times are ignored and the plan is marked fresh.
  const bool reusable = prev.is_object() && prev.contains("session_id") && prev["session_id"].is_string() &&
                        prev["session_id"].get<std::string>() == c.session_id && prev.contains("device_id") &&
                        prev["device_id"].is_string() && prev["device_id"].get<std::string>() == c.device_id;
  DeviceInfoReadPlan plan;
  plan.fresh = !reusable;
  for (std::string_view field : kDeviceInfoFields) {
    // A full read asks for every field, whatever its failures or retry time.
    if (!c.full) {
      if (field == "wifi_state") continue;
      if (reusable) {
        const auto it = prev.find(std::string(field));
        if (it != prev.end() && it->is_object()) {
          const auto failures = it->find("failures");
          // Two failures still allow another read, a third stops it. Signed and unsigned numbers
          // are compared in their own type.
          if (failures != it->end() && failures->is_number_integer() && !failures->is_number_float() &&
              (failures->is_number_unsigned() ? failures->get<uint64_t>() > 2 : failures->get<int64_t>() > 2)) continue;
          const auto retry = it->find("retry_after");
          // A retry time equal to now is already due: 5000 is skipped at 4999 and read at 5000.
          if (retry != it->end() && retry->is_number_integer() && retry->get<int64_t>() > c.now_ms) continue;
        }
      }
    }
    plan.fields.push_back(field);
  }
  return plan;
}

}  // namespace external_recorder::service
