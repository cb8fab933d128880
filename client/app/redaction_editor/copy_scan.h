#pragma once
// The cheap candidate scan of an export copy, run every time the editor state is built: format
// rules, the terms the plan knows (custom terms and the values of every decision), the memo's
// speaker names and the phrases selected by hand in this document. It never runs the privacy
// model; those candidates come from the review's cached scan.
#include <span>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace redaction_editor {

// The normalised candidates of every surface, the first surface's first. Fails only when a format
// rule hits its matching limits: dropping the rules' finds would show an unprotected copy as clean.
core::Result<std::vector<core::json::Value>> scan_export_copy(const core::json::Value& memo,
                                                              std::span<const core::json::Value> surfaces,
                                                              const core::json::Value& plan,
                                                              const core::json::Value& draft);

}  // namespace redaction_editor
