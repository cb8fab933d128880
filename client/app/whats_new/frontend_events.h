#pragma once
// The front end's event journal (`voice_log`): an allow-list of event names; each accepted call
// writes exactly one runtime-journal entry, a refused call writes nothing.
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace whats_new {

// `fields`: absent and JSON null both mean an empty object. Errors are the refusal texts.
core::Status record_frontend_event(std::string_view event, const std::optional<core::json::Value>& fields);

}  // namespace whats_new
