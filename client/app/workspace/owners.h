#pragma once
// The labels of the other subsystems' owners that the workspace service's routes hand work to (the
// router reaches them through its ports, router/router_ports.h), and what each answers while its
// port is empty, so a route whose owner is missing answers a clear error and the route table
// itself stays complete.
//
// Arguments travel as JSON values: "memo_id", "path", "query", "method", "body" and
// "holds_version_access" where the route has them, plus the members named beside each operation.
#include <string_view>

#include "core/error.h"
#include "core/json.h"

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

// What the owner `name` answers while nothing serves it (a port left empty, as in tests or before
// set-up): its subsystem's "not running" answer (the feature block is recorded in the analytics
// even then), or "no service operation <name>" for an owner without one.
core::Result<core::json::Value> absent_answer(std::string_view name, const core::json::Value& values);

}  // namespace workspace::owners
