/*
 * Keeps a memo's stored record in step with the processing attempt working on it: starting an
 * attempt, giving up on speaker separation, marking transcription done, or ending without a
 * summary. The functions that store do so under the writer lock, by a fresh load, an edit and a
 * save, so a change made in between is not overwritten. The rest are predicates and small in-place
 * edits that leave saving to their caller.
 */
#include "pipeline/attempt_bookkeeping.h"

#include <chrono>
#include <cmath>

#include "core/time.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/request_predicates.h"
#include "pipeline/request_snapshot.h"
#include "processing_progress/stage_span.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::Value;
using json_lookup::at;

namespace {

// Load, refuse the Trash, edit, stamp and save, under the writer lock.
core::Result<Value> edit_live_memo(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                   const std::function<void(Value&)>& edit, const core::Clock& clock,
                                   const ProcessingJournal& journal) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", memo_id));
  if (!at(memo, "/deleted_at").is_null()) return core::fail(std::string(kTrashPreserved));
  edit(memo);
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(guard.connection(), "memo", memo));
  // The journal gets the memo only after a successful save and with the writer lock already
  // released, so it neither records a state that was not stored nor holds up other writers.
  guard.release();
  journal_processing(journal, memo);
  return memo;
}

bool unsigned_above_one(const Value& v) {
  return (v.is_number_unsigned() && v.get<uint64_t>() > 1) || (v.is_number_integer() && v.get<int64_t>() > 1);
}

}  // namespace

// `build_request` edits the freshly loaded memo while the writer lock is held. A memo in the Trash
// is refused before it runs.
core::Result<Value> start_new_attempt(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                      const Value& options, const BuildRequest& build_request,
                                      const core::Clock& clock, const ProcessingJournal& journal) {
  return edit_live_memo(writer, memo_id, [&](Value& memo) { build_request(memo, options); }, clock, journal);
}

// The memo is stamped, saved and journaled even when the retries are not used up and nothing else
// changes. `gave_up` is only ever set to true here, so the caller must start it at false, and it
// is set before the save, so it counts only when the result is a success.
core::Result<Value> mark_speaker_stage_interrupted(workspace_database::WorkspaceWriter& writer,
                                                   std::string_view memo_id, bool& gave_up, const core::Clock& clock,
                                                   const ProcessingJournal& journal) {
  return edit_live_memo(
      writer, memo_id,
      [&](Value& memo) {
        if (!speaker_retry_exhausted(memo)) return;
        gave_up = true;
        Value state = speaker_diarization_with_state(memo, "failed", clock);
        state["resume_when_ready"] = false;
        state["error"] = kSpeakerInterruptedTwice;
        memo["speaker_diarization"] = std::move(state);
      },
      clock, journal);
}

// Cancellation is tested first, so a cancelled job leaves no success marker. A request without an
// attempt id skips the memo update but still reaches the timing sample below.
core::Status record_transcription_stage_success(JobHost& host, ProcessingJob& job) {
  TRY(check_cancelled(*job.cancel));
  TRY(complete_stage_progress(host, job, "organize"));
  const Value& attempt = at(job.request, "/attempt_id");
  if (attempt.is_string() && !attempt.get_ref<const std::string&>().empty()) {
    auto guard = TRY(workspace_database::lock_writer_checked(host.writer()));
    Value memo = TRY(workspace_database::load_record(guard.connection(), "memo", job.memo_id));
    // Checked under the same lock as the save, so the recording cannot pass to another task
    // between the two.
    TRY(check_task_owns_recording(memo, job.owner_task_id()));
    memo["transcription_stage_success"] = {{"attempt_id", attempt}, {"version", 1}};
    const Value& intent = at(memo, "/transcription_stage_intent");
    const Value& version = at(intent, "/version");
    // The intent is closed only when it belongs to this attempt and was required; one left by
    // another attempt stays as it is.
    if ((version == 1 || version == 2) && at(intent, "/attempt_id") == attempt && at(intent, "/required") == true)
      memo["transcription_stage_intent"]["state"] = "complete";
    memo["updated_at"] = core::now_rfc3339(host.clock());
    TRY(workspace_database::save_record(guard.connection(), "memo", memo));
    guard.release();
    journal_processing(job.journal, memo);
  }
  if (const auto active = active_transcription_seconds(job, host.clock())) {
    // Whole milliseconds, rounded down: 12.3456 s becomes 12345, and anything under 1 ms becomes 0
    // and is not recorded as a sample.
    const auto active_ms = static_cast<uint64_t>(*active * 1000.0);
    const auto plan = current_progress_plan(job);
    if (active_ms > 0 && plan && plan->audio_seconds)
      if (const auto context = transcription_eta_context_key(host, job))
        host.record_transcription_sample(*context, active_ms, *plan->audio_seconds);
  }
  return {};
}

// True means the job was settled here without a summary; false means the caller still has that
// stage to handle. A mindmap job returns before the summary permission is even asked.
core::Result<bool> finish_without_summary(JobHost& host, ProcessingJob& job, const Value& memo, bool light_allowed) {
  if (job.mode == "mindmap") return false;
  if (TRY(host.auto_summary_permitted(job, memo))) return false;
  StageSpan::begin("summary", task_view(job.request, job.memo_id), host.clock()).skip("summary_disabled");
  TRY(update_memo_under_task(host.writer(), job.task_ref(),
                             {"status", "progress", "step", "generation", "auto_processing", "recorder_device_id",
                              "recorder_source_identity", "recorder_summary_state"},
                             light_allowed, mark_transcript_ready_summary_off, host.clock()));
  return true;
}

void publish_prepare_progress(ProcessingJob& job, const processing_progress::ProgressPlan& plan, Value& memo,
                              bool& changed) {
  if (job.cancelled()) return;
  const Value& progress = at(memo, "/processing_progress");
  const Value& percent = at(progress, "/percent");
  if (!core::json::strict_equal(at(progress, "/attempt"), at(job.request, "/attempt_id")) ||
      at(progress, "/phase") != "prepare" || !percent.is_number_integer() || percent.get<int64_t>() != 0)
    return;
  // Tried last, so a memo of another attempt, or one already past 0 percent of "prepare", does not
  // touch the job's plan cell. When the cell refuses the plan, the memo stays unchanged.
  if (!job.initial_plan.set(plan)) return;
  memo["processing_progress"]["calibrated"] = processing_progress::stage_measured(plan, "organize");
  changed = true;
}

std::optional<EtaDuration> eta_duration(const ProcessingJob& job, const core::Clock& clock) {
  const auto cell = job.transcription_eta.get();
  const auto active = active_transcription_seconds(job, clock);
  if (!cell || !*cell || !active) return std::nullopt;
  // Remaining time is the estimate less the active time, never below zero: 90 s estimated with 30
  // s spent gives 60, with 100 s spent gives 0.
  return EtaDuration{std::max((*cell)->seconds - *active, 0.0), **cell};
}

// Returns whether the memo was changed, so the caller can skip a needless save. Zero, negative,
// infinite and NaN lengths never replace a stored one.
bool set_memo_duration(Value& memo, double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return false;
  const Value& stored = at(memo, "/duration");
  if (stored.is_number() && stored.get<double>() == seconds) return false;
  memo["duration"] = seconds;
  return true;
}

// Compares only the ordered pairs of id and speaker, so edited text does not count, while a
// reordered, added or removed segment does. A value that is not an array compares equal to an
// empty one.
bool segment_speakers_changed(const Value& before, const Value& after) {
  auto reduce = [](const Value& segments) {
    std::vector<std::pair<std::optional<uint64_t>, std::optional<std::string>>> out;
    if (!segments.is_array()) return out;
    for (const Value& s : segments) {
      const Value& id = at(s, "/id");
      const Value& speaker = at(s, "/speaker");
      out.emplace_back(core::json::as_unsigned(id),
                       speaker.is_string() ? std::optional<std::string>(speaker.get<std::string>()) : std::nullopt);
    }
    return out;
  };
  return reduce(before) != reduce(after);
}

// With the transcript complete and the stage unsettled, a run is due if this generation
// transcribes or no turns are stored. A retry with `needs_asr` false and a stored `turns` array,
// even an empty one, gives false unless transcription was requested.
bool speaker_stage_needs_run(const Value& memo) {
  if (at(memo, "/asr_complete") != true || !speaker_stage_unsettled(memo)) return false;
  const Value& kind = at(memo, "/generation/kind");
  return at(memo, "/generation/transcription_requested") == true || kind == "transcribe" ||
         (kind == "retry" && at(memo, "/generation/needs_asr") == true) ||
         !at(memo, "/provenance/speaker_diarization/turns").is_array();
}

// An `attempt_count` of 2 exhausts a resumable stage; 1 or a missing count does not.
bool speaker_retry_exhausted(const Value& memo) {
  return speaker_stage_resumable(memo) && unsigned_above_one(at(memo, "/speaker_diarization/attempt_count"));
}

bool repairs_transcription_cancellation(const Value& memo, bool flag_a, bool flag_b, std::string_view mode) {
  if (flag_a || flag_b || mode == "mindmap") return false;
  // `needs_asr` must be stored as false; a missing member does not match.
  return at(memo, "/asr_complete") == true && at(memo, "/generation/needs_asr") == false &&
         at(memo, "/generation/repair_summary_only_transcription_cancellation") == true &&
         (at(memo, "/auto_processing/transcription") == "cancelled" ||
          at(memo, "/recorder_transcription_state") == "cancelled");
}

void repair_transcription_cancellation(Value& memo, const Value& request) {
  const Value& segments = at(memo, "/segments");
  // The repair applies only while the memo still matches the request's snapshot: same revision,
  // unchanged speaker attribution and at least one segment. Otherwise the cancelled state stays.
  if (at(request, "/repair_summary_only_transcription_cancellation") != true || at(memo, "/asr_complete") != true ||
      at(request, "/source_complete") != true || at(memo, "/revision") != at(request, "/source_revision") ||
      !segments.is_array() || segments.empty() ||
      speaker_attribution_changed(at(request, "/source_segments"), segments))
    return;
  // The two fields spell the finished state differently, "complete" here and "completed" below.
  if (at(memo, "/auto_processing/transcription") == "cancelled") memo["auto_processing"]["transcription"] = "complete";
  if (at(memo, "/recorder_transcription_state") == "cancelled") memo["recorder_transcription_state"] = "completed";
}

bool cloud_file_transcription_preauthorized(const core::Result<std::optional<Value>>& connection, const Value& memo,
                                            bool fallback) {
  // A failed lookup yields `fallback`, whereas a successful lookup that finds no connection is a
  // plain no.
  if (!connection) return fallback;
  if (!*connection) return false;
  const Value& c = **connection;
  if (at(c, "/mode") != "cloud" || at(c, "/role") != "transcription_file" || at(c, "/auto_authorized") != true)
    return false;
  // A memo with a cloud live transcript qualifies only once its transcription is complete.
  return !at(memo, "/recording/live_transcript/cloud").is_object() || at(memo, "/asr_complete") == true;
}

}  // namespace pipeline
