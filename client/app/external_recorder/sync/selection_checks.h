#pragma once
// A selection the user made on one listing, found again in a newer one: the same recording is the
// same directory, name, size and duration (a listing gives its entries new ids every time).
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::sync {

inline constexpr const char* kSelectionChangedText =
    "This recording changed or is no longer listed. Refresh and select it again.";

bool same_recording(const transport::DeviceFile& a, const transport::DeviceFile& b);

// The ids of `files` (a listing; anything else counts as empty) that hold the chosen recordings,
// in their order: each must be listed exactly once and under an id not already taken.
core::Result<core::json::Value> match_selection_to_listing(const core::json::Value& files,
                                                           const std::vector<transport::DeviceFile>& chosen);

}  // namespace external_recorder::sync
