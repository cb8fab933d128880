/*
 * Carries a running job's progress, time estimate and speaker or summary state into the stored
 * memo. The recalibrated summary plan and the transcription estimate live in cells on the job, and
 * the functions that fill them return early when a cell is already filled, so repeated calls are
 * harmless. publish_transcription_eta does nothing until transcription has started, and
 * store_progress_eta needs the estimate it leaves behind. Memo writes are tied to the job's task,
 * and journal records are made after the edit or lock they describe has ended.
 */
#include "pipeline/job_progress.h"

#include <algorithm>

#include "core/journal.h"
#include "core/time.h"
#include "model_documents/model_documents.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "workspace_database/memo_projections.h"

namespace pipeline {

using core::json::Value;

namespace {

// The two-byte letter é is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so the
// result is 1 and not 2.
uint64_t scalar_count(const std::string& text) {
  // JSON texts are valid UTF-8: every byte that is not a continuation byte starts a scalar.
  return static_cast<uint64_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The result points into the built-in model list, so callers must not free it. An unknown id gives
// null, which transcription_eta_context_key turns into no estimate.
const Value* speech_model(std::string_view id) {
  const Value& models = model_documents::built_in_speech_models();
  if (!models.is_array()) return nullptr;
  for (const Value& m : models)
    if (json_lookup::at(m, "/id") == id) return &m;
  return nullptr;
}

// A "diarize" job separates speakers even if its request does not carry the flag.
bool separates_speakers(const ProcessingJob& job) {
  return json_lookup::at(job.request, "/diarize") == true || job.mode == "diarize";
}

}  // namespace

// Builds the key under which transcription times are compared: model, runtime, backend preference
// and, when speakers are separated, how that is done. Without a string model, a string attempt id
// and a listed model with a runtime there is no key, and so neither a lookup nor an estimate.
std::optional<TranscriptionEtaContext> transcription_eta_context_key(JobHost& host, const ProcessingJob& job) {
  const Value& model = json_lookup::at(job.request, "/batch_model");
  const Value& attempt = json_lookup::at(job.request, "/attempt_id");
  if (!model.is_string() || !attempt.is_string()) return std::nullopt;
  const Value* entry = speech_model(model.get<std::string>());
  if (!entry) return std::nullopt;
  const Value& runtime = json_lookup::at(*entry, "/runtime");
  if (!runtime.is_string()) return std::nullopt;
  TranscriptionEtaContext c;
  c.profile.model_id = model.get<std::string>();
  c.profile.runtime = runtime.get<std::string>();
  c.profile.backend_preference = host.backend_preference();
  if (separates_speakers(job)) {
    c.profile.speaker_backend = host.speaker_helper_gate() ? transcription_eta::EtaSpeakerBackend::DiarizeHelper
                                                           : transcription_eta::EtaSpeakerBackend::SherpaOnnx;
    // Speaker work that overlaps transcription has different timing from work done after it, so
    // the two are keyed apart.
    c.profile.speaker_pass = job.speakers_overlap_asr ? transcription_eta::EtaSpeakerPass::Overlapped
                                                      : transcription_eta::EtaSpeakerPass::Serial;
  }
  c.ids = {job.task_id(), job.memo_id, attempt.get<std::string>()};
  return c;
}

core::Status update_summary_progress(JobHost& host, ProcessingJob& job, const std::vector<Value>& segments) {
  // A filled cell means the plan was fixed by an earlier call; this returns before even the
  // cancellation check.
  if (job.summary_plan.filled()) return {};
  TRY(check_cancelled(*job.cancel));
  const auto plan = current_progress_plan(job);
  if (!plan || !plan->has_stage("summary")) return {};
  uint64_t chars = 0;
  for (const Value& s : segments)
    if (const Value& text = json_lookup::at(s, "/text"); text.is_string()) chars += scalar_count(text.get_ref<const std::string&>());
  // The plan is recalculated from the length of the actual transcript, counted in characters and
  // not bytes, so that scripts with multi-byte letters do not look longer than they are.
  const auto next = processing_progress::recalibrate_for_summary(*plan, chars);
  bool fixed = false;
  TRY(update_memo_under_task(
      host.writer(), job.task_ref(), {"processing_progress"}, true,
      [&](Value& memo) {
        // Once the summary shows more than 0 percent the old plan stays, because a new one would
        // change the scale under a figure already published.
        const Value& percent = json_lookup::at(memo, "/processing_progress/percent");
        const bool summary_reporting = json_lookup::at(memo, "/processing_progress/stage") == "summary" &&
                                       percent.is_number_integer() && percent.get<int64_t>() > 0;
        // Cancellation is tested again here because it may arrive between the check at the top and
        // this edit.
        if (summary_reporting || job.cancelled()) return;
        // The memo may meanwhile belong to another attempt; its plan must not be fixed from this
        // job's transcript.
        if (!core::json::strict_equal(json_lookup::at(memo, "/generation/log_attempt_id"),
                                      json_lookup::at(job.request, "/attempt_id")))
          return;
        fixed = job.summary_plan.set(next);
      },
      host.clock()));
  // Journaled after the edit, and only if this call fixed the plan, so a skipped edit leaves no
  // plan record.
  if (fixed) log_progress_plan(job, next, "summary");
  return check_cancelled(*job.cancel);
}

core::Status complete_stage_progress(JobHost& host, ProcessingJob& job, std::string_view stage) {
  const auto plan = current_progress_plan(job);
  if (!plan) return {};
  // The search runs backwards for the stage's final phase: with units prepare and asr under
  // "organize" and a summary unit after them, "organize" completes at asr. A stage without units
  // counts as done with nothing to report.
  const auto last = std::find_if(plan->units.rbegin(), plan->units.rend(),
                                 [&](const processing_progress::ProgressUnit& u) { return u.stage == stage; });
  if (last == plan->units.rend()) return {};
  return host.apply_progress_update(job, stage, last->phase, {}, "complete");
}

std::optional<double> log_transcription_eta_seed(std::optional<double> plan_seconds, const Value& memo,
                                                 const ProcessingJob& job) {
  // A duration from the plan is returned without a journal record; the record below marks the
  // fallback to the memo's own duration.
  if (plan_seconds) return plan_seconds;
  const Value& duration = json_lookup::at(memo, "/duration");
  if (!duration.is_number()) return std::nullopt;
  const double seconds = duration.get<double>();
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // lengths.
  if (!(seconds > 0)) return std::nullopt;
  runtime_journal::record("pipeline", "transcription_eta_seed",
                          Value{{"task_id", json_lookup::at(job.request, "/task_id")},
                                {"memo_id", job.memo_id},
                                {"attempt_id", json_lookup::at(job.request, "/attempt_id")},
                                {"stage", "organize"},
                                {"duration_source", "imported_duration"},
                                {"duration_seconds", seconds}});
  return seconds;
}

void publish_transcription_eta(JobHost& host, ProcessingJob& job, double audio_seconds) {
  if (!job.transcription_started.filled() || job.transcription_eta.filled()) return;
  std::optional<TranscriptionEstimate> estimate;
  if (auto context = transcription_eta_context_key(host, job))
    if (auto e = host.estimate_transcription(*context, audio_seconds))
      estimate = TranscriptionEstimate{e->eta_seconds, e->samples, e->real_samples, e->assumed_samples};
  // The cell is filled even with an empty estimate, which records that the lookup was made and
  // keeps later calls from repeating it.
  job.transcription_eta.set(estimate);
}

void store_progress_eta(JobHost& host, const ProcessingJob& job) {
  const auto cell = job.transcription_eta.get();
  // The outer level says whether a lookup was made, the inner one whether it found an estimate;
  // both are needed to go on.
  if (!cell || !*cell) return;
  const auto active = active_transcription_seconds(job, host.clock());
  if (!active) return;
  const TranscriptionEstimate& estimate = **cell;
  // With an estimate of 90 seconds and 100 already active the remainder is 0, not -10.
  const double remaining = std::max(estimate.seconds - *active, 0.0);

  auto guard = workspace_database::lock_writer_checked(host.writer());
  if (!guard) return;
  auto view = storage::load_memo_processing_view(guard->connection(), job.memo_id);
  // Ownership is checked on the view loaded under the lock, so a newer task's progress is not
  // overwritten.
  if (!view || !check_task_owns_recording(*view, job.owner_task_id())) return;
  // A reference into the view: the figures set below are also what the journal sees at the end.
  Value& progress = (*view)["processing_progress"];
  const Value& phase = json_lookup::at(progress, "/phase");
  const Value& eta = json_lookup::at(progress, "/eta_seconds");
  // The estimate is added just while this attempt is running its "organize" stage in an early
  // phase. An estimate already present is kept, since eta must still be null.
  if (!job.cancelled() && progress.is_object() &&
      core::json::strict_equal(json_lookup::at(progress, "/attempt"), json_lookup::at(job.request, "/attempt_id")) &&
      json_lookup::at(progress, "/stage") == "organize" && json_lookup::at(progress, "/state") == "running" &&
      json_lookup::one_of(phase, {"asr", "prepare"}) && eta.is_null()) {
    progress["eta_seconds"] = remaining;
    progress["eta_samples"] = estimate.samples;
    progress["eta_real_samples"] = estimate.real_samples;
    progress["eta_assumed_samples"] = estimate.assumed_samples;
    progress["updated_at"] = core::now_rfc3339(host.clock());
  }
  std::optional<Value> stored;
  if (!progress.is_null()) stored = progress;
  // A failed write is dropped: the estimate is advisory, and the recording's state is still told.
  (void)storage::touch_memo_progress(guard->connection(), job.memo_id, stored, host.clock());
  // The lock is given up before journaling, so other writers do not wait for the journal.
  guard->release();
  journal_processing(job.journal, *view);
}

core::Status mark_speaker_diarization_failed(JobHost& host, const ProcessingJob& job, std::string_view message) {
  return update_memo_under_task(
      host.writer(), job.task_ref(), {"speaker_diarization"}, true,
      [&](Value& memo) {
        // The failure keeps the sub-stage the speaker stage reached.
        Value state = memo["speaker_diarization"].is_object() ? memo["speaker_diarization"] : Value::object();
        // Other fields of the state survive, among them attempt_count, so a failed automatic try
        // still counts towards the limit in build_processing_request.
        state["state"] = "failed";
        state["error"] = message;
        state["resume_when_ready"] = false;
        memo["speaker_diarization"] = std::move(state);
      },
      host.clock());
}

core::Status publish_summary_status(JobHost& host, ProcessingJob& job, std::string_view text) {
  const bool cloud = json_lookup::at(job.request, "/cloud_summary/mode") == "cloud";
  // The status text is stored first; if that fails, the error returns here and no progress step is
  // reported. Without a phase the text stands alone.
  const auto phase = TRY(publish_summary_status(host.writer(), job.task_ref(), text, cloud, host.clock()));
  if (phase) return host.report_progress(job, "summary", *phase);
  return {};
}

void log_result_notification(const ProcessingJob& job, bool summary, std::string_view channel, bool delivered) {
  runtime_journal::record("pipeline", "result_notification_emitted",
                          Value{{"task_id", json_lookup::at(job.request, "/task_id")},
                                {"memo_id", job.memo_id},
                                {"attempt_id", json_lookup::at(job.request, "/attempt_id")},
                                {"stage", summary ? "summary_commit" : "terminal"},
                                {"phase", channel},
                                {"outcome", delivered ? "complete" : "failed"}});
}

}  // namespace pipeline
