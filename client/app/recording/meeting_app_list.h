#pragma once
// The meeting applications the capture library can observe, for the front end's picker.
#include "core/error.h"
#include "core/json.h"

namespace recording {

inline constexpr const char* kMeetingAppsUnavailable = "Meeting app observation is unavailable.";

// The library's "apps" list as a JSON array of texts; kMeetingAppsUnavailable when the library is
// not bound or answers anything else (an error object, a timed-out main-queue read).
core::Result<core::json::Value> available_meeting_apps();

}  // namespace recording
