#pragma once
// Start-up of the processing service inside the application: builds its parts from the app (the
// managed workspace's writer, the program's speech runtime, the shell's events, the language-model
// server of the status document) and keeps the service in the app's managed state. The typed
// operations below reach it from the routes, the imports, the install commands and the quit.
// Runs on the set-up thread; the operations may be called from any thread.
#include <functional>
#include <memory>

#include "app_runtime/app.h"
#include "pipeline/ai_service.h"
#include "processing/processing_service.h"

namespace processing {

// The service registered by install(), null before.
std::shared_ptr<ProcessingService> installed_service(app::App& app);

// What the routes, the imports, the install commands and the quit path ask of the installed
// service. Each looks the service up at the call, so a caller fixed before set-up installs it
// answers kNotRunning until then.
inline constexpr std::string_view kNotRunning = "The processing service is not running";
// A route's request: `action` is the mode, `body` the request, `interactive` the user's own.
core::Result<Value> submit_processing_request(app::App& app, std::string_view memo_id, std::string_view action,
                                              const Value& body, bool interactive);
// Stop (and Trash, with `trash`) of one recording.
core::Result<Value> recover_interrupted_processing(app::App& app, std::string_view memo_id, bool trash);
// The batch route's stop or trash of several recordings (`body` as the route received it).
core::Result<Value> run_batch_action(app::App& app, const Value& body);
// After a settings change: starts the sweep of everything that waits on the app's tasks and
// answers {"ok": true} at once, with or without a service.
Value resume_waiting_work(app::App& app);
// Starts the readiness check of the models; it runs on the app's tasks.
core::Status begin_model_check(app::App& app);
// Whether local batch transcription can run now (the readiness object); with no service installed,
// not ready with the service's error.
Value batch_asr_readiness(app::App& app);
// The models the install commands fetch for "asr" and "llm", as the stored preferences choose.
core::Result<std::string> resolve_asr_install_model(app::App& app);
core::Result<std::string> resolve_llm_install_model(app::App& app);
// The quit's stop: the installed service within kQuitWait, or, before it is installed, the AI
// service alone.
void shutdown_ai_service(app::App& app);
// The processing service's shutdown flag raised and its inference waiters woken (an accepted quit).
void raise_ai_service_shutdown_flag(app::App& app);

// `overrides` fills the parts it leaves empty from the app. Returns the service, kept in the app's
// managed state.
std::shared_ptr<ProcessingService> install(app::App& app, std::shared_ptr<pipeline::AiService> ai,
                                           ServiceParts overrides = {});

// The program's speaker models, ready when `backend` (the speaker subsystem's backend state) says
// so; a backend that cannot install its models leaves the speakers out, and one that is
// downloading them is waited for.
std::shared_ptr<SpeakerModels> speaker_models_of_backend(std::function<core::Result<Value>()> backend);


// The local language-model server of the service status ("ports"."llm"), without an access key.
core::Result<summary_generation::LocalModelEndpoint> llm_endpoint(const pipeline::AiService& ai);

}  // namespace processing
