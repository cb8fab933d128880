#pragma once
// Reports the front end sends when something failed on its side. Every value taken from the page
// is reduced to a short known vocabulary first, so the diagnostics hold no free text from it.
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace workspace {

inline constexpr std::string_view kInvalidOperationId = "invalid_operation_id";

// The event object recorded for a mind map that could not be shown (without task id and time).
core::json::Value normalize_mindmap_render_error(const core::json::Value& body);
// Records the task diagnostics event under a fresh task id; always {"ok": true}.
core::json::Value report_mindmap_render_error(std::string_view memo_id, const core::json::Value& body);
// Logs "library_response_invalid" with the canonical id; "invalid_operation_id" for a non-UUID.
core::Status report_library_response_invalid(std::string_view operation_id);

}  // namespace workspace
