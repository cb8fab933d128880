#pragma once
// What the firmware upgrade reads of the recorder: a fixed set of members taken from its
// published live state and its operation slot, and the fixed view while the recorder service is
// not running.
#include "core/json.h"
#include "external_recorder/recorder_service.h"

namespace firmware_upgrade {

// supported, platform, phase, recording, device_connected, device_id, session_id, device_name,
// bluetooth, wifi_phase, firmware_version, wifi_firmware_version, busy. `busy` is the slot's own
// flag: a finished job left in the live state holds nothing.
core::json::Value firmware_device_view(external_recorder::RecorderService& recorder);
core::json::Value no_recorder_device_view();

}  // namespace firmware_upgrade
