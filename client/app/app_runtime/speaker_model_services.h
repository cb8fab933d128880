#pragma once
// The speaker models' status and installation below the model storage root.
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "core/json.h"

namespace app {

using Json = core::json::Value;

// The backend state of the speaker models ({"ready","total_bytes","present_bytes",...}).
core::Result<Json> speaker_backend_state();
// Installs the speaker models, blocking until they are there; `progress` hears the bytes of the
// bundle received so far, and `cancelled` answering true stops the download.
core::Status await_speaker_models(const std::function<void(uint64_t)>& progress = nullptr,
                                  const std::function<bool()>& cancelled = nullptr);

}  // namespace app
