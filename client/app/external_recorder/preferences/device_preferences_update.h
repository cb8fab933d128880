#pragma once
// One change of the confirmed recorder's preferences from the page: checked as a whole (nothing is
// stored when any member is refused), merged into the device's record and stored, then its
// consequences: a new automatic-sync boundary when automatic sync is switched on, and the
// device's unfinished automatic batches set to wait for a manual Continue when it is switched off.
#include <functional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::preferences {

inline constexpr int64_t kMaxUtcOffsetMinutes = 840;
inline constexpr const char* kCaptureContract = "user-clock-filename-v1";
inline constexpr const char* kAcknowledgeOtherClientsText =
    "Confirm that deleting originals may prevent other clients from importing them";
inline constexpr const char* kTimestampSemanticsText = "Choose whether the filename marks capture start or end";
inline constexpr const char* kUtcOffsetText = "Enter the recorder clock UTC offset in minutes";
inline constexpr const char* kClockCheckedText =
    "Check this recorder's clock and filename convention before qualifying timing";

struct MergedPreferences {
  core::json::Value record;
  bool boundary_adopted = false;
};

// Steps on a copy of the device's record; a refusal leaves nothing to store.
core::Result<MergedPreferences> merge_device_preferences(const core::json::Value& stored, const core::json::Value& request,
                                                         std::string_view device_id, const core::Clock& clock);

struct PreferencePorts {
  // The workspace folder still exists ("" passes).
  std::function<core::Status(std::string_view folder_id)> check_target_folder;
  const core::Clock* clock = nullptr;
};

core::Status update_device_preferences(batches::ManagementDocument& document, const core::json::Value& request,
                                       const PreferencePorts& ports);

// A running automatic batch that does not wait for a manual Continue.
bool has_running_automatic_batch(const core::json::Value& batches);

}  // namespace external_recorder::preferences
