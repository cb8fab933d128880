#pragma once
// The gate through which the microphone input-activity watch is switched: two switches never run at
// once, and once the recording service shuts down no switch runs any more.
//
// Lock order: the switch lock first, then RecordingShutdown::mu (held only to read the flag). The
// quit sequence sets the flag under RecordingShutdown::mu without the switch lock, then calls
// wait_until_idle(). Both functions block: call them where blocking is allowed.
#include <functional>
#include <mutex>

#include "core/error.h"
#include "core/json.h"

namespace recording::input_activity {

// The recording service's shutting-down flag (its state mutex guards it).
struct RecordingShutdown {
  std::mutex mu;
  bool shutting_down = false;  // guarded by mu
};

inline constexpr const char* kRecorderUnavailableText = "Recorder is unavailable";

// The watch itself (recording::watch_input_activity), handed down by the set-up.
using Watch = std::function<core::Result<core::json::Value>(bool watching)>;

// Switches the watch and returns its result unchanged; "Recorder is unavailable" once shutting
// down (the watch is not touched then).
core::Result<core::json::Value> set_watching(const Watch& watch, bool watching, RecordingShutdown& state);
// The same with the flag read through `unavailable`, which is asked under the switch lock.
core::Result<core::json::Value> set_watching(const Watch& watch, bool watching,
                                             const std::function<bool()>& unavailable);

// Returns once no switch is in progress.
void wait_until_idle();

// `watching` of an "input-activity" request body: true when absent or not a boolean.
bool watching_of(const core::json::Value& body);

}  // namespace recording::input_activity
