#pragma once
// Start-up of the processing service: the service object in the application's managed state, the
// operations the workspace routes reach by name (status, pause and resume of a transcription) and
// the memo decorations it serves (queue positions, the live pause state).
#include <memory>

#include "app_runtime/app.h"
#include "pipeline/ai_service.h"

namespace pipeline {

// Creates and registers the service; returns it.
std::shared_ptr<AiService> install_processing_service(app::App& app, AiServiceEnvironment env = {});

}  // namespace pipeline
