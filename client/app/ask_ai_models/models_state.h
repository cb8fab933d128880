#pragma once
// The Ask AI model state the front end shows: per catalogue model whether it is downloaded, being
// checked, ready to run or failing, and how far its download came. Building it never hashes; it
// asks the background verification to check what is present but unverified, selected model first.
#include <nlohmann/json.hpp>

#include "ask_ai_models/catalog.h"
#include "core/error.h"

namespace app {
struct App;
}

namespace ask_ai_models {

nlohmann::json download_state_json(const LocalModelEntry& entry, bool weights_verified);
nlohmann::json model_status_json(const LocalModelEntry& entry, bool runtime_ready);
// `preferences`: the workspace preferences object.
core::Result<nlohmann::json> models_state_json(const nlohmann::json& preferences);
// Reads the preferences under the workspace writer lock, then builds the state.
core::Result<nlohmann::json> models_state_task(app::App& app);

// Tests: the next build writes the startup summary again.
void reset_startup_summary();

}  // namespace ask_ai_models
