#pragma once
// Installation of a local model by id: an Ask AI model (runtime, projector, weights) or a batch
// speech model (speech runtime, model file, then the speaker models). One installation per id at a
// time, one Ask AI model and one Gemma asset at a time; every attempt ends in one terminal record.
//
// States per id: started (running, "Preparing") -> downloading -> finished ("Ready"/"Paused").
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "model_catalog/model_catalog.h"

namespace model_catalog {

inline constexpr std::string_view kRetiredModel = "This model is no longer available";
inline constexpr std::string_view kGemmaBusy = "Gemma assets are already downloading";
inline constexpr std::string_view kAskAiBusy = "An Ask AI model installation is already running";
// Prefixes of the error of an installation task that did not complete.
inline constexpr std::string_view kInstallTaskFailed = "Local model installation task failed: ";
inline constexpr std::string_view kWhisperTaskFailed = "Whisper model download task failed: ";

// install_model and install_model_task are declared in model_catalog/model_catalog.h.

}  // namespace model_catalog
