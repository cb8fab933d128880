#pragma once
// The body of the front end's `voice_capture_ui_log` command: what the recording windows report
// about what the user sees and does, checked and reduced to a fixed set of journal fields.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace recording {

// Journals the event (module "recording.capture") or answers the refusal's text. Only an unknown
// event name leaves a record of its own ("capture_ui_log_rejected").
core::Status log_capture_ui_event(std::string_view event, const std::optional<core::json::Value>& fields);

}  // namespace recording
