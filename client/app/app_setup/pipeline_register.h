#pragma once
// Start-up of the processing service: the service object in the application's managed state, the
// operations the workspace routes reach by name (status, pause and resume of a transcription) and
// the memo decorations it serves (queue positions, the live pause state).
#include <functional>
#include <memory>

#include "app_runtime/app.h"
#include "pipeline/ai_service.h"

namespace pipeline {

// Creates and registers the service; returns it.
std::shared_ptr<AiService> install_processing_service(app::App& app, AiServiceEnvironment env = {});

// The worker task's entry on a blocking thread: runs `loop` (the worker loop over the queue) with
// the application's processing service until it returns. The service must be registered.
using WorkerLoop = std::function<void(app::App&, AiService&)>;
void processing_worker_entry(app::App& app, const WorkerLoop& loop);

}  // namespace pipeline
