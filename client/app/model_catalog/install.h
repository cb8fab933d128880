#pragma once
// Installation of a local model by id: an Ask AI model (runtime, projector, weights) or a batch
// speech model (speech runtime, model file, then the speaker models). One installation per id at a
// time, one Ask AI model and one Gemma asset at a time; every attempt ends in one terminal record.
//
// States per id: started (running, "Preparing") -> downloading -> finished ("Ready"/"Paused").
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace app {
struct App;
}

namespace model_catalog {

inline constexpr std::string_view kRetiredModel = "This model is no longer available";
inline constexpr std::string_view kGemmaBusy = "Gemma assets are already downloading";
inline constexpr std::string_view kAskAiBusy = "An Ask AI model installation is already running";

// Blocks for as long as the downloads take; `follow_up` asks for the automatic selection, the
// model check and the resumption of waiting recordings afterwards.
core::Status install_model(app::App& app, std::string_view model_id, bool follow_up);
// install_model with the follow-up, then the Ask AI model state.
core::Result<core::json::Value> install_model_task(app::App& app, std::string_view model_id);

}  // namespace model_catalog
