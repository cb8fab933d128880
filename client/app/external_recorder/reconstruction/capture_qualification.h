#pragma once
// A recorder memo's capture timing: an unverified reading of the file-name clock for every
// recording, and a qualified UTC capture start only when the user stated how this recorder's file
// names relate to UTC, the name has the exact clock form and the start is plausible.
#include <optional>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "workspace_database/memo_queries.h"

namespace external_recorder::reconstruction {

inline constexpr std::string_view kCaptureConflictText =
    "Capture clock conflicts with an already received fragment; recheck the clock";

// Never fails: a qualification that does not apply gives the base timing with it attached.
core::json::Value qualify_capture_timing(const core::json::Value& memo, const core::json::Value& qualification,
                                         const core::Clock& clock = core::real_clock());

// Withdraws a qualified timing that overlaps another qualified recording of the same recorder by
// more than one second; `duration` is this recording's length.
void withdraw_conflicting_timing(core::json::Value& timing, double duration,
                                 const std::vector<storage::CaptureTimingRow>& others);

}  // namespace external_recorder::reconstruction
