#pragma once
// The progress plan of a job: built by the worker when the job starts, from what the memo and the
// request say about the work ahead and what the chosen models cost; rebuilt once by the job body
// when the plan had to wait for the measured audio duration.
#include "core/error.h"
#include "core/json.h"
#include "pipeline/processing_job.h"
#include "processing/processing_service.h"
#include "processing_progress/progress_plan.h"

namespace processing {

// What the models of a job cost, as the plan builder weighs them.
struct SpeechCostProfile {
  double startup_seconds = 13.0;
  double seconds_per_audio_second = 0.137;
  // 0 standard speaker pass, 1 the faster pass of newer platforms, 2 no speaker pass.
  int diarization_platform = 2;
  // Speaker work runs beside transcription.
  bool first_speaker_backend = false;
};

SpeechCostProfile speech_cost_profile(const pipeline::ProcessingJob& job);
processing_progress::ProgressRates plan_rates(const SpeechCostProfile& profile);

// Sets the request's `progress_plan` (and `progress_plan_pending` when the duration is not known
// yet) and fills the job's transcription plan. Mind-map jobs get no plan. A memo that cannot be
// read plans as if nothing were known about it.
void plan_job_progress(ProcessingService& service, pipeline::ProcessingJob& job);

// After normalisation measured the audio: the pending plan rebuilt for `duration_seconds`, fixed
// while the memo still shows this attempt at "prepare" 0 %, then the transcription estimate.
// Errors: "Processing cancelled" and the errors of the owned memo write.
core::Status settle_pending_plan(ProcessingService& service, pipeline::ProcessingJob& job, double duration_seconds);

// `pipeline::report_progress` of the job body through the service's job host (the transcription
// estimate starts with the "prepare" phase of a local run).
core::Status report_job_progress(ProcessingService& service, pipeline::ProcessingJob& job, std::string_view stage,
                                 std::string_view phase);

// Before the summary: the summary plan fixed for the transcript's length, then "summary"/"prepare".
core::Status prepare_summary_progress(ProcessingService& service, pipeline::ProcessingJob& job,
                                      const std::vector<Value>& segments);

// The transcript of this attempt is settled: the "organize" stage is complete, the memo records
// the attempt's success and the measured transcription time joins the estimate's history.
core::Status record_transcription_success(ProcessingService& service, pipeline::ProcessingJob& job);

// True when automatic summaries are not permitted for `memo`: the "summary" span is skipped and
// the transcript is settled as ready with its summary "off".
core::Result<bool> finish_without_summary(ProcessingService& service, pipeline::ProcessingJob& job, const Value& memo);

}  // namespace processing
