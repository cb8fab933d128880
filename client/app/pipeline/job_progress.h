#pragma once
// Progress, estimate and outcome operations of a running job. Every memo write first proves that
// the job still owns the memo, so nothing is written once the user stopped it.
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "pipeline/job_host.h"

namespace pipeline {

// None when `batch_model` or `attempt_id` is not a text, or the model is unknown or names no runtime.
std::optional<TranscriptionEtaContext> transcription_eta_context_key(JobHost& host, const ProcessingJob& job);

// Fixes the summary-recalibrated plan once, for the characters of the segments' texts, unless the
// summary already reports or the memo is on another attempt; journals the plan when it was fixed.
core::Status update_summary_progress(JobHost& host, ProcessingJob& job, const std::vector<core::json::Value>& segments);

// Reports the last unit of the stage as complete (nothing without a plan or such a unit).
core::Status complete_stage_progress(JobHost& host, ProcessingJob& job, std::string_view stage);

// The plan's duration when given; else the memo's positive `duration`, journalled as the seed.
std::optional<double> log_transcription_eta_seed(std::optional<double> plan_seconds, const core::json::Value& memo,
                                                 const ProcessingJob& job);

// Fills the job's estimate cell once, after transcription started.
void publish_transcription_eta(JobHost& host, ProcessingJob& job, double audio_seconds);

// Writes the estimate into the running organize progress once; never overwrites one. Failures
// are dropped.
void store_progress_eta(JobHost& host, const ProcessingJob& job);

core::Status mark_speaker_diarization_failed(JobHost& host, const ProcessingJob& job, std::string_view message);

// The summary status write, then the progress phase its text reports (cloud summaries report more
// texts than local ones). An error of the progress step is returned; the written status stays.
core::Status publish_summary_status(JobHost& host, ProcessingJob& job, std::string_view text);

// Journal "result_notification_emitted".
void log_result_notification(const ProcessingJob& job, bool summary, std::string_view channel, bool delivered);

}  // namespace pipeline
