#pragma once
// Start-up of the processing service: the service object in the application's managed state, the
// operations the workspace routes reach by name (status, pause and resume of a transcription) and
// the memo decorations it serves (queue positions, the live pause state).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "pipeline/ai_service.h"

namespace pipeline {

// Creates and registers the service; returns it.
std::shared_ptr<AiService> install_processing_service(app::App& app, AiServiceEnvironment env = {});

// The status document and the pause of a transcription, as the routes ask them of the registered
// service; "The processing service is not running" before it is registered.
core::Result<core::json::Value> ai_status(app::App& app);
// `memo_id` empty when the route named none; `task_id` the attempt the pause is meant for.
core::Result<core::json::Value> pause_or_resume_transcription(app::App& app, std::string_view memo_id,
                                                              const std::optional<std::string>& task_id, bool pause);

// The worker task's entry on a blocking thread: runs `loop` (the worker loop over the queue) with
// the application's processing service until it returns. The service must be registered.
using WorkerLoop = std::function<void(app::App&, AiService&)>;
void processing_worker_entry(app::App& app, const WorkerLoop& loop);

}  // namespace pipeline
