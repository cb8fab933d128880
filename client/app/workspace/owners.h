#pragma once
// The operations of other subsystems that the workspace service's routes hand work to, reached by
// name through the application's service registry. Each that no subsystem has registered yet is a
// placeholder answering its `core::pending` marker, so a route whose owner is missing answers a
// clear error and the route table itself stays complete.
//
// Arguments travel as CallArgs values: "memo_id", "path", "query", "method", "body" and
// "holds_version_access" where the route has them, plus the members named beside each operation.
#include <string_view>

#include "app_runtime/app.h"

namespace workspace::owners {

inline constexpr std::string_view kUpdateCheck = "updates::start_update_check";
inline constexpr std::string_view kUpdateStatus = "updates::current_update_status";
inline constexpr std::string_view kUpdateNotice = "updates::claim_update_notice";   // version
inline constexpr std::string_view kUpdatePrompt = "updates::answer_update_prompt";  // body
inline constexpr std::string_view kUpdateCancel = "updates::cancel_update_download";
inline constexpr std::string_view kUpdatePrepare = "updates::prepare_update";
inline constexpr std::string_view kUpdatePreferences = "updates::set_update_preferences";  // body
inline constexpr std::string_view kTrashCheck = "trash::check_trash";                      // trigger
inline constexpr std::string_view kTranslationWarmup = "translation::start_translation_warmup";
inline constexpr std::string_view kTranslationCapabilities = "translation::translation_capabilities";
inline constexpr std::string_view kTranslationSave = "translation::save_translation_edit";  // language
inline constexpr std::string_view kTranslationStart =
    "translation::start_transcript_translation";  // expected_source_hash
inline constexpr std::string_view kTranslationAwait =
    "translation::await_translation";  // job_id, expected_source_hash
inline constexpr std::string_view kTranslationList = "translation::list_memo_translations";
inline constexpr std::string_view kMemoryRequest = "memory::handle_memory_request";
inline constexpr std::string_view kMcpSettings = "mcp_access::handle_settings_action";
inline constexpr std::string_view kModelCheck = "AiService::begin_model_check";
inline constexpr std::string_view kAiStatus = "AiService::status_json";
inline constexpr std::string_view kBatchAction = "workspace::run_batch_action";
inline constexpr std::string_view kDeletePermanently = "trash::delete_permanently_task";
inline constexpr std::string_view kRecoverProcessing = "pipeline::recover_interrupted_processing";  // trash
inline constexpr std::string_view kMergeExecute = "recording_merge::execute_merge";
inline constexpr std::string_view kMergeCancel = "recording_merge::request_cancel";  // owner
inline constexpr std::string_view kMergeUpdate = "recording_merge::update_from_sources";
inline constexpr std::string_view kMergeStatus = "recording_merge::merge_status";
inline constexpr std::string_view kSubmitProcessing = "pipeline::submit_processing_request";  // action
inline constexpr std::string_view kPauseResume = "pipeline::pause_or_resume_transcription";  // task_id, pause
inline constexpr std::string_view kMindmap = "workspace::route_mindmap";
inline constexpr std::string_view kSpeakerPreviews = "speaker_previews::build_speaker_previews";  // operation_id
inline constexpr std::string_view kRedactionScan = "redaction::review_export";
inline constexpr std::string_view kSpeakers = "workspace::route_speakers";                // speaker, action
inline constexpr std::string_view kEnrollSpeaker = "speaker_enrollment::enroll_speaker";  // speaker, action, method
inline constexpr std::string_view kFeatureBlocked = "analytics::record_feature_blocked";  // feature, error
inline constexpr std::string_view kRevealFile = "external_recorder::reveal_saved_file";   // path, select
inline constexpr std::string_view kResumeWaitingWork = "pipeline::resume_waiting_work";
inline constexpr std::string_view kRecordModelSelection =
    "diagnostic_bridge::record_model_selection";  // preferences

// Registers the placeholder of every owner above that the registry does not know yet. The trash
// check, the permanent deletion, the batch actions, the mind-map and speaker route tasks have none:
// the workspace service serves them (router/register.h); the speaker actions and previews are
// served by the speaker subsystem, registered at start-up.
void install_placeholders(app::ServiceRegistry& registry);

// Calls the owner with these values.
core::Result<app::Json> call(app::App& app, std::string_view name, app::Json values = app::Json::object());

}  // namespace workspace::owners
