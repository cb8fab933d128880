#pragma once
// A selection the user made on one listing, found again in a newer one: the same recording is the
// same directory, name, size and duration (a listing gives its entries new ids every time).
#include <deque>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::sync {

inline constexpr const char* kSelectionChangedText =
    "This recording changed or is no longer listed. Refresh and select it again.";

inline constexpr const char* kConnectionChangedText =
    "The recorder connection changed. Refresh and select recordings again.";
inline constexpr const char* kOtherRecorderText = "This selection belongs to another recorder.";
inline constexpr const char* kSelectToDownloadText = "Select recordings to download.";
inline constexpr const char* kInvalidSelectionText = "Invalid recording selection.";
inline constexpr const char* kDuplicateSelectionText = "The selection contains a duplicate recording.";
inline constexpr const char* kListingChangedText = "This recording list has changed. Refresh and select recordings again.";
inline constexpr const char* kRecordingChangedText = "This recording changed. Refresh and select it again.";
inline constexpr size_t kMaxDownloadSelection = 10'000;

bool same_recording(const transport::DeviceFile& a, const transport::DeviceFile& b);

// The ids of `files` (a listing; anything else counts as empty) that hold the chosen recordings,
// in their order: each must be listed exactly once and under an id not already taken.
core::Result<core::json::Value> match_selection_to_listing(const core::json::Value& files,
                                                           const std::vector<transport::DeviceFile>& chosen);

// A download selection {session_id, device_id?, file_ids} checked against the live state and the
// listings its transition history keeps: an id that named another recording in a recent listing
// is refused. The chosen files in request order, each as first listed.
core::Result<std::vector<transport::DeviceFile>> validate_download_selection(
    const core::json::Value& live, const core::json::Value& request, const std::deque<core::json::Value>& history);

}  // namespace external_recorder::sync
