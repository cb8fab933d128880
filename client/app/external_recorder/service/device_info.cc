#include "external_recorder/service/device_info.h"

#include "core/time.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/operation_check.h"
#include "external_recorder/service/value_builders.h"

namespace external_recorder::service {

using core::json::Value;
namespace json = core::json;
namespace tr = transport;

namespace {

std::optional<uint64_t> entry_count(const Value& entry, std::string_view member) {
  return json::as_unsigned(json::member(entry, member));
}

std::optional<int64_t> entry_time(const Value& entry, std::string_view member) {
  const Value& v = json::member(entry, member);
  if (!v.is_number_integer()) return std::nullopt;
  return v.get<int64_t>();
}

size_t device_info_field_kind(std::string_view field) {
  for (size_t i = 0; i < kDeviceInfoFields.size(); ++i)
    if (kDeviceInfoFields[i] == field) return i;
  return 0;
}

}  // namespace

Value device_value_json(std::string_view field, const tr::DeviceValue& v) {
  if (const auto* n = std::get_if<uint64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) {
    // The record mode's flag is shown as the mode it names.
    if (field == "record_mode") return *b ? "call" : "conversation";
    return *b;
  }
  return nullptr;
}

Value record_device_info_value(const Value& previous, std::string_view field,
                               const std::optional<tr::DeviceValue>& value, uint64_t attempts, int64_t now_ms) {
  // The recorder's "not reported" answer carries no value: a failure like no answer at all.
  if (value && !std::holds_alternative<std::monostate>(*value))
    return Value{{"attempts", attempts}, {"error", nullptr},   {"failures", 0},      {"read_at", now_ms},
                 {"retry_after", nullptr}, {"state", "known"}, {"value", device_value_json(field, *value)}};
  const uint64_t failures = entry_count(previous, "failures").value_or(0) + 1;
  const Value retry = failures < kDeviceInfoMaxFailures ? Value(now_ms + (int64_t{30'000} << (failures - 1))) : Value(nullptr);
  return Value{{"attempts", attempts}, {"error", kNoValidResponseText}, {"failures", failures},
               {"read_at", json::member(previous, "read_at")}, {"retry_after", retry}, {"state", "unknown"},
               {"value", nullptr}};
}

std::optional<std::string_view> next_due_device_info_field(const Value& device_info, int64_t now_ms) {
  auto exhausted = [](const Value& e) { return entry_count(e, "failures").value_or(0) >= kDeviceInfoMaxFailures; };
  for (std::string_view field : kDeviceInfoFields) {
    if (field == "wifi_state") continue;
    const Value& entry = json::member(device_info, field);
    if (json::text_is(json::member(entry, "state"), "known") || exhausted(entry)) continue;
    const std::optional<int64_t> retry = entry_time(entry, "retry_after");
    if (!retry || now_ms >= *retry) return field;
  }
  const Value& battery = json::member(device_info, "battery");
  const std::optional<int64_t> retry = entry_time(battery, "retry_after");
  if (!exhausted(battery) && !(retry && *retry > now_ms)) return "battery";
  return std::nullopt;
}

void store_device_info(RecorderService& service, std::string_view session_id, std::string_view device_id) {
  Value info = Value::object();
  for (std::string_view field : kDeviceInfoFields) info[std::string(field)] = unknown_device_info_field();
  info["session_id"] = std::string(session_id);
  info["device_id"] = std::string(device_id);
  info["online"] = true;
  info["refreshing"] = false;
  info["error"] = nullptr;
  service.update_and_publish([&](Value& state) { state["device_info"] = std::move(info); });
}

core::Status read_device_info(RecorderService& service, std::unique_ptr<tr::RecorderLink>& slot,
                              const std::atomic<uint32_t>& cancel, bool force, const core::Clock& clock) {
  const Value live = service.state_snapshot();
  const Value& device = json::member(live, "device");
  const auto session_id = json::as_string(json::member(live, "session_id"));
  const auto device_id = json::as_string(json::member(device, "id"));
  if (!json::text_is(json::member(live, "phase"), "ready") || !session_id || !device_id)
    return core::fail(kNotConnectedForInfoText);
  if (!slot || slot->session->disconnected.load(std::memory_order_acquire)) return core::fail(kDisconnectedForInfoText);
  if (slot->session_id != *session_id) return core::fail(kSessionChangedForInfoText);
  tr::RecorderLink& link = *slot;
  const Value& wifi = json::member(live, "wifi");
  const std::string_view wifi_phase = json::as_string(json::member(wifi, "phase")).value_or("");
  DeviceInfoReadContext context{json::member(live, "device_info"), *session_id, *device_id};
  context.capturing = link.recording.value_or(json::is_true(json::member(live, "recording")));
  context.hotspot_owned = json::is_true(json::member(wifi, "owned"));
  context.hotspot_busy = wifi_phase == "ready" || wifi_phase == "waiting_for_network" || wifi_phase == "opening";
  context.full = force;
  context.now_ms = core::unix_millis(clock);
  const DeviceInfoReadPlan plan = TRY(device_info_read_blocker(context));
  if (plan.fresh) store_device_info(service, *session_id, *device_id);
  service.publish_device_info_refreshing();
  const auto started = clock.mono_now();
  uint64_t answered = 0;
  std::optional<std::string> error;
  bool capture_started = false;
  for (std::string_view field : plan.fields) {
    if (cancel.load(std::memory_order_acquire) != 0) {
      error = kCanceledText;
      break;
    }
    if (!force && clock.mono_now() - started >= kDeviceInfoPassBudget) break;
    const Value previous = json::member(json::member(service.live_state_copy(), "device_info"), field);
    const uint64_t attempts = entry_count(previous, "attempts").value_or(0) + 1;
    service.publish_device_info_attempts(field, attempts);
    auto value = tr::query_device_info(link, static_cast<tr::DeviceValueKind>(device_info_field_kind(field)), cancel);
    if (!value) {
      if (value.error().message == tr::kCaptureDuringInfoText) capture_started = true;
      else error = value.error().message;
      break;
    }
    if (value->has_value() && !std::holds_alternative<std::monostate>(**value)) ++answered;
    service.publish_device_info_field(field,
                                      record_device_info_value(previous, field, *value, attempts, core::unix_millis(clock)));
  }
  if (!error && !capture_started) {
    if (cancel.load(std::memory_order_acquire) != 0) {
      error = kCanceledText;
    } else if (auto storage = tr::read_storage(link, cancel); !storage) {
      error = storage.error().message;
    } else if (link.recording == true) {
      capture_started = true;
    } else {
      service.publish_storage(storage_value(*storage));
    }
  }
  if (capture_started) {
    const std::optional<CaptureDetail> capture = std::exchange(link.capture, std::nullopt);
    service.update_and_publish([&](Value& state) {
      state["recording"] = true;
      state["live_capture"] = live_capture_value(capture);
      if (Value& info = state["device_info"]; info.is_object()) info["refreshing"] = false;
    });
    service.journal_event("device_info_pass", Value{{"attempt", answered},
                                                    {"error", tr::kCaptureDuringInfoText},
                                                    {"ok", false},
                                                    {"session_id", std::string(*session_id)}});
    return core::fail(kCapturingRefusalText);
  }
  service.publish_device_info_done(error ? std::optional<std::string_view>(*error) : std::nullopt);
  service.journal_event("device_info_pass", Value{{"attempt", answered},
                                                  {"error", error ? Value(*error) : Value(nullptr)},
                                                  {"ok", !error},
                                                  {"session_id", std::string(*session_id)}});
  if (!error) return {};
  if (!run_operation(service, slot.get(), *error, "device_info")) {
    std::unique_ptr<tr::RecorderLink> gone = std::move(slot);
    if (gone && !gone->session->disconnected.load(std::memory_order_acquire)) (void)tr::disconnect(*gone);
    service.publish_disconnected(*error);
  }
  return core::fail(*error);
}

}  // namespace external_recorder::service
