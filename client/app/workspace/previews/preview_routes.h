#pragma once
// The guard sequence of the two preview routes: one preview per recording at once (the recording's
// preview lock), at most two previews at once in the whole program (the preview limit), an
// operation id per request and journal events of start and failure.
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace/previews/waveform.h"
#include "workspace/record_access.h"
#include "workspace/workspace_state.h"

namespace workspace {

inline constexpr int kPreviewPermits = 2;

// "source_changed" when the text contains "changed", else "preview_unavailable".
std::string preview_reason_code(std::string_view message);

// The task of GET memos/{id}/waveform: waits for the recording's lock, then for a permit, records
// the start and answers the preview (a failure recorded with its reason code).
core::Result<core::json::Value> route_waveform(WorkspaceState& ws, std::string_view memo_id, const PreviewLock& lock,
                                               const WaveformMeasure& measure = default_waveform_measure());

// The speaker preview route's events, recorded by the router around the owner's task.
std::string record_speaker_preview_start(std::string_view memo_id);
void record_speaker_preview_failure(std::string_view memo_id, std::string_view operation_id, std::string_view message);
// The task of GET memos/{id}/speaker-previews: the lock, then a permit, then `build`.
core::Result<core::json::Value> run_speaker_previews(const PreviewLock& lock, std::string_view memo_id,
                                                     std::string_view operation_id,
                                                     const std::function<core::Result<core::json::Value>()>& build);

// Previews computing now (tests).
int previews_in_progress();

}  // namespace workspace
