#pragma once
// Start-up of the processing service inside the application: builds its parts from the app (the
// managed workspace's writer, the program's speech runtime, the shell's events, the language-model
// server of the status document) and registers what other parts reach by name: the processing
// submission of the routes and imports, the automatic-processing pass after a recording or an
// import, and the shutdown at quit.
#include <memory>

#include "app_runtime/app.h"
#include "pipeline/ai_service.h"
#include "processing/processing_service.h"

namespace processing {

// The diagnostics bridge's record of a job's end, reached by name ("memo_id", "task_id", "mode",
// "succeeded", "source_complete", "cancelled").
inline constexpr std::string_view kRecordModelCallFailure = "diagnostic_bridge::record_model_call_failure";
// The diagnostics bridge's record of a committed transcript ("memo", "task_id").
inline constexpr std::string_view kRecordTranscriptionLineage = "diagnostic_bridge::record_transcription_lineage";
// The diagnostics bridge's record of an admitted transcription ("task_id", "memo_id", "mode").
inline constexpr std::string_view kRecordTranscriptionRequested = "diagnostic_bridge::record_transcription_requested";

// What the service asks of subsystems built elsewhere, reached by name. Until those subsystems
// register them they answer their placeholders, which the service takes as "not available": the
// audio stays local and the recorder has no per-device setting.
// The cloud audio destination ("memo_id", "request"): null or the authorisation object.
// The recorder's per-device "summarise automatically" setting ("device_id"): a bool or null.
inline constexpr std::string_view kDeviceAutoSummarize = "external_recorder::device_auto_summarize";
// Releases the resident translation model when its lock is free.
inline constexpr std::string_view kUnloadTranslationModel = "translation::unload_resident_translation_model";

// The service registered by install(), null before.
std::shared_ptr<ProcessingService> installed_service(app::App& app);

// `overrides` fills the parts it leaves empty from the app. Returns the service, kept in the app's
// managed state.
std::shared_ptr<ProcessingService> install(app::App& app, std::shared_ptr<pipeline::AiService> ai,
                                           ServiceParts overrides = {});

// The automatic-processing pass: every memo whose automatic transcription waits and whose retry is
// due is submitted as an automatic request. Blocking; refusals are journalled, never returned.
void resume_automatic_processing(ProcessingService& service);

// The local language-model server of the service status ("ports"."llm"), without an access key.
core::Result<summary_generation::LocalModelEndpoint> llm_endpoint(const pipeline::AiService& ai);

}  // namespace processing
