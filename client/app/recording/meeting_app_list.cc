/*
 * Asks the capture library for its meeting applications and passes the list on only if its shape
 * is right, turning each failure into the same error.
 */
#include "recording/meeting_app_list.h"

#include "capture_callbacks/capture_callbacks.h"

namespace recording {

core::Result<core::json::Value> available_meeting_apps() {
  const CaptureLibrary* library = capture_library();
  if (!library || !library->available_meeting_apps) return core::fail(kMeetingAppsUnavailable);
  auto parsed = core::json::parse(take_capture_string(library->available_meeting_apps()));
  if (!parsed) return core::fail(kMeetingAppsUnavailable);
  const core::json::Value& apps = core::json::member(*parsed, "apps");
  // A missing list fails here, while an empty one passes and is returned as it is.
  if (!apps.is_array()) return core::fail(kMeetingAppsUnavailable);
  for (const auto& app : apps)
    if (!app.is_string()) return core::fail(kMeetingAppsUnavailable);
  return apps;
}

}  // namespace recording
