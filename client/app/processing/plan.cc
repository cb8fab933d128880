/*
 * Turns a job's request and its stored memo into a progress plan, and forwards the job body's
 * progress steps to the pipeline. Planning runs first: it decides which stages lie ahead, sets the
 * job's overlap flag, derives cost rates from the model and that flag, and leaves the plan on the
 * request. When the audio length is unknown the plan is marked pending, and the settling step
 * rebuilds it once a duration has been measured. The remaining functions borrow a short-lived job
 * host over the workspace writer and fail when no workspace is open.
 */
#include "processing/plan.h"

#include <cmath>

#include "core/error.h"
#include "core/unicode.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/task_memo_update.h"
#include "processing/auto_retry.h"
#include "processing/summary_host.h"
#include "workspace_database/record_store.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

bool separates_speakers(const pipeline::ProcessingJob& job) {
  return at(job.request, "/diarize") == true || job.mode == "diarize";
}

// The speaker backend the speaker stage would run, as its kind flag (1 runs beside
// transcription). This system has no helper backend: the in-process one runs after it.
core::Result<int> speaker_backend_kind() { return 0; }

// Counts Unicode scalars, not bytes, so a two-byte letter such as "é" weighs 1. A memo without a
// segments array gives 0, and a segment whose text is not a string adds nothing.
uint64_t text_chars_of(const Value& memo) {
  uint64_t chars = 0;
  if (const Value& segments = at(memo, "/segments"); segments.is_array())
    for (const Value& s : segments)
      if (const Value& text = at(s, "/text"); text.is_string())
        chars += core::unicode::scalar_count(text.get_ref<const std::string&>());
  return chars;
}

// Every field must match exactly: another template version, or a missing "generation", makes the
// summary count as not measured. A request without a cloud mode still passes that test, because
// absent differs from "cloud".
bool calibrated_summary_profile(const Value& request) {
  return at(request, "/model_identity") == "gemma-4-e4b" && at(request, "/cloud_summary/mode") != "cloud" &&
         at(request, "/template/id") == "general-summary" && at(request, "/template/version") == "1.2.1" &&
         at(request, "/template/generation") == true;
}

}  // namespace

// A model not named here keeps the struct's defaults of 13.0 s and 0.137. For 600 s of audio,
// "small-q5_1" gives 7 + 0.07 * 600 = 49 s, the defaults 13 + 82.2 = 95.2 s.
SpeechCostProfile speech_cost_profile(const pipeline::ProcessingJob& job) {
  SpeechCostProfile p;
  const Value& model = at(job.request, "/batch_model");
  if (model == "small-q5_1") {
    p.startup_seconds = 7.0;
    p.seconds_per_audio_second = 0.07;
  } else if (model == "large-v3-turbo-q5_0") {
    p.startup_seconds = 12.0;
    p.seconds_per_audio_second = 0.084;
  }
  // The faster pass needs a platform version this system does not report.
  p.diarization_platform = separates_speakers(job) ? 0 : 2;
  // Copied from the job, so the overlap flag has to be settled before this profile is taken.
  p.first_speaker_backend = job.speakers_overlap_asr;
  return p;
}

processing_progress::ProgressRates plan_rates(const SpeechCostProfile& p) {
  processing_progress::ProgressRates r;
  r.prepare_seconds = p.startup_seconds;
  r.asr_seconds_per_audio_second = p.seconds_per_audio_second;
  r.speaker_mode = p.diarization_platform == 2   ? processing_progress::SpeakerMode::None
                   : p.diarization_platform == 1 ? processing_progress::SpeakerMode::Fast
                                                 : processing_progress::SpeakerMode::Standard;
  r.speakers_overlap_asr = p.first_speaker_backend;
  return r;
}

void plan_job_progress(ProcessingService& s, pipeline::ProcessingJob& job) {
  if (job.mode == "mindmap") return;
  std::optional<Value> memo;
  workspace_database::WorkspaceWriter* w = s.writer();
  // The lock guard ends with this statement, so the writer is free again when the permission
  // lookup below is handed it. Any failure on the way leaves the memo empty.
  if (w)
    if (auto g = workspace_database::lock_writer_checked(*w))
      if (auto loaded = workspace_database::load_record(g->connection(), "memo", job.memo_id)) memo = std::move(*loaded);

  // Source stages are skipped only when all of these hold together. An unreadable memo therefore
  // plans them even if the request says the source is complete.
  const bool runs_source_stages = !(at(job.request, "/source_complete") == true && job.mode != "transcribe" &&
                                    job.mode != "diarize" && at(job.request, "/force_asr") != true && memo &&
                                    !pipeline::speaker_stage_unsettled(*memo));
  // Stays false when the memo is missing or the lookup fails, so no summary is planned in doubt.
  bool permission = false;
  if (memo && w)
    if (auto p = resolve_auto_summary_permission(*w, *memo, job.request, s.parts().device_auto_summarize)) permission = *p;
  bool summary_planned = permission;
  // Without source stages the permission alone decides. With them the request must also want a
  // summary, and a "diarize" job needs one of its two explicit flags as well.
  if (runs_source_stages) {
    if (!pipeline::request_wants_summary(job.request)) summary_planned = false;
    else if (job.mode == "diarize" && at(job.request, "/summary_requested") != true &&
             at(job.request, "/auto_summarize") != true)
      summary_planned = false;
  }
  const bool cloud_route = at(job.request, "/cloud_transcription").is_object();
  const bool needs_asr = memo && at(*memo, "/generation/needs_asr") == true;
  std::optional<double> duration;
  if (memo)
    if (const Value& d = at(*memo, "/duration"); d.is_number()) duration = d.get<double>();
  // Rejects NaN, infinity, zero, negative and overlong values; such a duration counts as unknown.
  const bool duration_known = duration && std::isfinite(*duration) && *duration > 0 &&
                              *duration <= processing_progress::kMaxAudioSeconds;

  // 0 is no separate speaker work, 1 runs beside transcription, 2 runs after it. A backend kind of
  // 0 gives 2 - 0 = 2, hence no overlap.
  int speaker_plan = 0;
  if (!cloud_route && runs_source_stages && separates_speakers(job)) {
    if (job.mode == "diarize" || !needs_asr) speaker_plan = 2;
    else if (auto kind = speaker_backend_kind()) speaker_plan = 2 - *kind;
    else speaker_plan = 2;
  }
  job.speakers_overlap_asr = speaker_plan == 1;

  processing_progress::PlanFlags flags{
      .cloud = cloud_route, .organize = runs_source_stages, .summary = summary_planned, .transcription = needs_asr};
  // Stored text is counted only when no transcription is due.
  processing_progress::PlanFacts facts{.audio_seconds = duration_known ? duration : std::nullopt,
                                       .text_chars = memo && !needs_asr ? text_chars_of(*memo) : 0,
                                       .asr_measured = false,
                                       .summary_measured = calibrated_summary_profile(job.request)};
  const auto plan = processing_progress::build_progress_plan(flags, plan_rates(speech_cost_profile(job)), facts);
  // The job's own plan stays unset here, since settling returns early once it is filled.
  if (runs_source_stages && !duration_known) {
    job.request["progress_plan_pending"] = true;
  } else {
    job.initial_plan.set(plan);
    if (runs_source_stages) pipeline::log_progress_plan(job, plan, "organize");
  }
  job.request["progress_plan"] = plan.to_json();
}

namespace {

template <typename F>
core::Status with_job_host(ProcessingService& s, F&& f) {
  // The host and the fallback history live only for this call, so the callback must not keep a
  // reference to either.
  workspace_database::WorkspaceWriter* w = s.writer();
  if (!w) return core::fail("The workspace is not open");
  StoredSummaryEtaHistory stored;
  ServiceJobHost host(s, *w, s.parts().summary_eta ? *s.parts().summary_eta : stored);
  return f(host);
}

}  // namespace

core::Status report_job_progress(ProcessingService& s, pipeline::ProcessingJob& job, std::string_view stage,
                                 std::string_view phase) {
  return with_job_host(s, [&](ServiceJobHost& host) { return host.report_progress(job, stage, phase); });
}

core::Status prepare_summary_progress(ProcessingService& s, pipeline::ProcessingJob& job,
                                      const std::vector<Value>& segments) {
  return with_job_host(s, [&](ServiceJobHost& host) -> core::Status {
    // The plan is updated before the phase is reported; if the update fails, nothing is reported.
    TRY(pipeline::update_summary_progress(host, job, segments));
    return host.report_progress(job, "summary", "prepare");
  });
}

core::Status record_transcription_success(ProcessingService& s, pipeline::ProcessingJob& job) {
  return with_job_host(s, [&](ServiceJobHost& host) { return pipeline::record_transcription_stage_success(host, job); });
}

core::Result<bool> finish_without_summary(ProcessingService& s, pipeline::ProcessingJob& job, const Value& memo) {
  bool finished = false;
  TRY(with_job_host(s, [&](ServiceJobHost& host) -> core::Status {
    finished = TRY(pipeline::finish_without_summary(host, job, memo, true));
    return {};
  }));
  return finished;
}

core::Status settle_pending_plan(ProcessingService& s, pipeline::ProcessingJob& job, double duration_seconds) {
  // Does nothing unless a plan is pending and still unset, so a job planned with a known duration
  // passes straight through.
  if (at(job.request, "/progress_plan_pending") != true || job.initial_plan.filled()) return {};
  TRY(pipeline::check_cancelled(*job.cancel));
  const auto plan = pipeline::current_progress_plan(job);
  if (!plan) return {};
  const auto rebuilt =
      processing_progress::recalibrate_for_audio(*plan, plan_rates(speech_cost_profile(job)), duration_seconds);
  workspace_database::WorkspaceWriter* w = s.writer();
  if (!w) return core::fail("The workspace is not open");
  bool fixed = false;
  TRY(pipeline::update_memo_under_task(
      *w, job.task_ref(), {"processing_progress"}, true,
      [&](Value& memo) { pipeline::publish_prepare_progress(job, rebuilt, memo, fixed); }, s.clock()));
  // Reached only after the memo write succeeded; the log and the estimate follow only if the
  // callback marked the plan as fixed.
  if (fixed) {
    pipeline::log_progress_plan(job, rebuilt, "organize");
    TRY(with_job_host(s, [&](ServiceJobHost& host) -> core::Status {
      pipeline::publish_transcription_eta(host, job, duration_seconds);
      pipeline::store_progress_eta(host, job);
      return {};
    }));
  }
  return pipeline::check_cancelled(*job.cancel);
}

}  // namespace processing
