#pragma once
// The catch-all behind the voice_api router: the speaker registry, folders, the preferences route
// and the editing routes of one recording. One request is one task on the blocking pool that holds
// the writer lock from start to answer, loads the recording at most once, changes it in memory and
// saves it at most once, so a refused or failed request leaves the stored recording as it was.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace/request_holds.h"
#include "workspace/workspace_state.h"

namespace workspace {

inline constexpr std::string_view kLocalStorageOnly =
    "This version uses local storage. NAS connections and model services are not connected yet.";
inline constexpr std::string_view kReconstructionRunning =
    "Wait for conversation reconstruction and speaker identification to finish before editing";
inline constexpr std::string_view kProcessingRunning = "Wait for processing to finish or pause it first";
inline constexpr std::string_view kNotServedYet =
    "This feature will be available after model services are connected";
inline constexpr std::string_view kActionNotSupported = "This action is not supported";

// `holds` are released when the answer is fixed.
core::Result<core::json::Value> handle_workspace_request(WorkspaceState& ws, std::string_view path,
                                                         std::string_view method, const core::json::Value& body,
                                                         RequestHolds holds);

// The editing gates of a loaded recording for a non-GET request; nothing when it may go on.
// `path_route` is the third path segment (empty for memos/{id}).
std::optional<std::string_view> editing_gate(const core::json::Value& memo, std::string_view method,
                                             size_t segment_count, std::string_view third_segment);

}  // namespace workspace
