#pragma once
// The recorder's device information: battery, firmware versions, address, clock, modes and Wi-Fi
// state, each an entry with its value, its read time and a failure count that spaces retries out
// (30 s after the first failure, 60 s after the second, none after the third). A pass reads the
// planned fields one command at a time within a 12 s budget (all eight when forced), then the
// storage; a capture that starts meanwhile ends the pass and is published as the live capture.
// A failed pass asks the link check whether the session survived; a lost one is taken down here.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::service {

inline constexpr const char* kNotConnectedForInfoText = "Connect a recorder before reading device information";
inline constexpr const char* kDisconnectedForInfoText =
    "The recorder disconnected. Reconnect before reading device information";
inline constexpr const char* kSessionChangedForInfoText =
    "The recorder session changed. Reconnect before reading device information";
inline constexpr const char* kNoValidResponseText = "No valid response from the recorder";
inline constexpr std::chrono::seconds kDeviceInfoPassBudget{12};
inline constexpr uint64_t kDeviceInfoMaxFailures = 3;

// The field's new entry after one exchange: with a value known, without one a failure with its
// retry time.
core::json::Value record_device_info_value(const core::json::Value& previous, std::string_view field,
                                           const std::optional<transport::DeviceValue>& value, uint64_t attempts,
                                           int64_t now_ms);

// The field the heartbeat refreshes next, or none.
std::optional<std::string_view> next_due_device_info_field(const core::json::Value& device_info, int64_t now_ms);

// Replaces the live state's `device_info` by a fresh record for this session and recorder (online,
// not refreshing, no error, every field unknown) and publishes it.
void store_device_info(RecorderService& service, std::string_view session_id, std::string_view device_id);

// One pass over the session in `slot` (held under the link gate by the caller).
core::Status read_device_info(RecorderService& service, std::unique_ptr<transport::RecorderLink>& slot,
                              const std::atomic<uint32_t>& cancel, bool force, const core::Clock& clock);

// The field's value as the live state shows it.
core::json::Value device_value_json(std::string_view field, const transport::DeviceValue& value);

}  // namespace external_recorder::service
