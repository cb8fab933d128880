#pragma once
// The speaker models' status and installation below the model storage root.
#include "core/error.h"
#include "core/json.h"

namespace app {

using Json = core::json::Value;

// The backend state of the speaker models ({"ready","total_bytes","present_bytes",...}).
core::Result<Json> speaker_backend_state();
// Installs the speaker models, blocking until they are there.
core::Status await_speaker_models();

}  // namespace app
