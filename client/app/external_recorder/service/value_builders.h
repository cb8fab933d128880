#pragma once
// Pure builders of the live state's recorder values: storage, live capture, the record of an
// unread device-information field, the read plan of a device-information read and the common
// cancellation text. None touches the link, the live state or a file.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace external_recorder::service {

inline constexpr const char* kCanceledText = "canceled";
inline constexpr const char* kCapturingRefusalText =
    "The recorder is recording. Device information is not read during capture.";
inline constexpr const char* kWifiOwnsLinkText =
    "Wi-Fi transfer owns the recorder connection. Device information is not read during a transfer.";

// The fields in their fixed order; the index is the field's kind number.
inline constexpr std::array<std::string_view, 8> kDeviceInfoFields = {
    "battery", "firmware", "wifi_firmware", "mac", "clock", "record_mode", "usb_mode", "wifi_state"};

struct StorageKnown {
  uint64_t free_mb = 0;
  uint64_t total_mb = 0;
};
struct StorageUnavailable {};
struct StorageUnknown {};
using StorageReading = std::variant<StorageUnknown, StorageUnavailable, StorageKnown>;

struct CaptureDetail {
  std::optional<std::string> name;
  std::optional<uint64_t> seconds;
  bool operator==(const CaptureDetail&) const = default;
};

struct DeviceInfoReadPlan {
  std::vector<std::string_view> fields;
  bool fresh = true;
};

std::optional<std::string> cancel_reason(const std::atomic<uint32_t>& flag);
core::json::Value storage_value(const StorageReading& reading);
core::json::Value live_capture_value(const std::optional<CaptureDetail>& capture);
core::json::Value unknown_device_info_field();

struct DeviceInfoReadContext {
  const core::json::Value& previous;  // the live state's device_info
  std::string_view session_id;
  std::string_view device_id;
  bool capturing = false;
  bool hotspot_owned = false;
  bool hotspot_busy = false;  // wifi.phase opening, waiting_for_network or ready
  bool full = false;
  int64_t now_ms = 0;
};
core::Result<DeviceInfoReadPlan> device_info_read_blocker(const DeviceInfoReadContext& context);

}  // namespace external_recorder::service
