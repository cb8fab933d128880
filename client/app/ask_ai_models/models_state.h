#pragma once
// The Ask AI model state the front end shows: per catalogue model whether it is downloaded, being
// checked, ready to run or failing, and how far its download came. Building it never hashes; it
// asks the background verification to check what is present but unverified, selected model first.
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "ask_ai_models/catalog.h"
#include "core/error.h"
#include "workspace/workspace_state.h"

namespace ask_ai_models {

// The open workspace's state, or why there is none.
using WorkspaceAccess = std::function<core::Result<std::shared_ptr<workspace::WorkspaceState>>()>;
inline constexpr std::string_view kNoWorkspaceAccess = "The workspace is not open";

nlohmann::json download_state_json(const LocalModelEntry& entry, bool weights_verified);
nlohmann::json model_status_json(const LocalModelEntry& entry, bool runtime_ready);
// `preferences`: the workspace preferences object.
core::Result<nlohmann::json> models_state_json(const nlohmann::json& preferences);
// Reads the preferences under the workspace writer lock, then builds the state.
// An empty accessor answers kNoWorkspaceAccess.
core::Result<nlohmann::json> models_state_task(const WorkspaceAccess& workspace);

// Tests: the next build writes the startup summary again.
void reset_startup_summary();

}  // namespace ask_ai_models
