#pragma once
// The speaker models' status and installation below the model storage root.
#include "app_runtime/service_registry.h"
#include "core/error.h"

namespace app {

// The backend state of the speaker models ({"ready","total_bytes","present_bytes",...}).
core::Result<Json> speaker_backend_state();
// Installs the speaker models, blocking until they are there.
core::Status await_speaker_models();

// `local_speaker_diarization::resolve_backend` and `::await_speaker_model_download`.
void install_speaker_model_services(ServiceRegistry& registry);

}  // namespace app
