/*
 * Derives the outcome of a processing run from the memo's JSON state and settles that state when a
 * run ends badly. The reading functions report what a memo waits for, how each stage ended and
 * whether to announce the transcript. settle_failed_memo handles a failed or cancelled job, and
 * settle_faulted_memo handles a memo still marked busy after a fault. Both change the memo in
 * place and leave saving to the caller. Their steps depend on order, since later ones read states
 * that earlier ones wrote.
 */
#include "processing/outcome.h"

#include <initializer_list>

#include "core/time.h"

#include "pipeline/job_bookkeeping.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/request_snapshot.h"
#include "processing_status/busy_status.h"
#include "processing/processing_service.h"
#include "processing_progress/progress_plan.h"

namespace processing {

using pipeline::json_lookup::at;

// Speakers are asked about first, so a memo in which both stages wait for a model reports the
// speakers. A summary in "waiting-speakers" gives no reason here.
std::optional<std::string> waiting_reason(const Value& memo) {
  if (at(memo, "/speaker_diarization/state") == "waiting-model") return "speakers-waiting-model";
  const Value& summary = at(memo, "/auto_processing/summary");
  if (summary == "waiting-model") return "summary-waiting-model";
  if (summary == "waiting-cloud-authorization") return "summary-waiting-authorization";
  return std::nullopt;
}

// `cancelled` decides between "cancelled" and "failed" for recognition and summary; the speaker
// outcome comes from the memo's own state alone.
Value stage_outcomes(const Value& memo, const Value& request, bool cancelled) {
  const char* asr = at(memo, "/asr_complete") == true ? "complete" : cancelled ? "cancelled" : "failed";
  const Value& speakers = at(memo, "/speaker_diarization/state");
  // Stays for a missing or unknown state as well as for "failed".
  const char* speaker = "failed";
  if (speakers == "pending" || speakers == "running" || speakers == "waiting-model") speaker = "wait";
  else if (speakers == "complete") speaker = "complete";
  else if (speakers == "cancelled") speaker = "cancelled";
  else if (speakers == "not_applicable") speaker = "skipped";
  const Value& auto_summary = at(memo, "/auto_processing/summary");
  const char* summary = "skipped";
  // A completed generation wins over a waiting state. The prefix test then covers each waiting
  // kind, such as "waiting-model" and "waiting-speakers", and a summary that nobody asked for
  // stays "skipped".
  if (at(memo, "/generation/phase") == "complete") summary = "complete";
  else if (auto_summary.is_string() && auto_summary.get_ref<const std::string&>().starts_with("waiting")) summary = "wait";
  else if (pipeline::request_wants_summary(request)) summary = cancelled ? "cancelled" : "failed";
  return Value{{"asr_outcome", asr}, {"speaker_outcome", speaker}, {"summary_outcome", summary}};
}

bool should_notify_transcript(const Value& memo, const pipeline::ProcessingJob& job, bool succeeded, int32_t run,
                              const std::optional<std::string>& waiting) {
  // Runs other than number 0 do not announce the transcript.
  if (!succeeded || run != 0 || !memo.is_object()) return false;
  if (!check_owner(memo, job)) return false;
  if (at(memo, "/generation/transcription_requested") != true || at(memo, "/asr_complete") != true) return false;
  const Value& attempt = at(job.request, "/attempt_id");
  const Value& success = at(memo, "/transcription_stage_success/attempt_id");
  // The attempt must be a string, otherwise a request and a memo that both lack one would match. A
  // memo waiting for the speaker model qualifies without a match.
  return (attempt.is_string() && success == attempt) || waiting == "speakers-waiting-model";
}

// Keeps as much of the result as it can: a failed speaker run over a finished transcript leaves
// the memo usable with a warning, while other failures mark the memo itself.
void settle_failed_memo(Value& memo, const pipeline::ProcessingJob& job, std::string_view error, bool cancelled) {
  const Value& request = job.request;
  const bool diarize = job.mode == "diarize";
  const bool asr_complete = at(memo, "/asr_complete") == true;
  // Computed before the block below changes the speaker state it depends on.
  const bool transcript_kept =
      diarize && asr_complete && !cancelled && at(memo, "/speaker_diarization/state") != "complete";
  if (transcript_kept) {
    Value sd = pipeline::speaker_diarization_with_state(memo, "failed");
    sd["error"] = error;
    sd["resume_when_ready"] = false;
    memo["speaker_diarization"] = std::move(sd);
    memo["warning"] = error;
  }
  // Recorder imports keep their own per-stage states.
  const bool from_recorder = at(memo, "/recorder_source_identity").is_string() || at(memo, "/recorder_device_id").is_string();
  if (from_recorder && asr_complete && at(memo, "/status") == "summarizing") memo["recorder_summary_state"] = "failed";
  // The stage name forms the member name: "transcription" gives "recorder_transcription_state".
  // That one is spared when the transcript is complete, because the failure then came later.
  if (const Value& stage = at(request, "/recorder_automatic_stage"); stage.is_string()) {
    const std::string& name = stage.get_ref<const std::string&>();
    if (!(name == "transcription" && asr_complete)) memo["recorder_" + name + "_state"] = "failed";
  }

  const bool speakers_done = at(memo, "/speaker_diarization/state") == "complete";
  // A merged recording with reconstruction enabled goes on waiting for its speakers, even where
  // the transcript alone would have made it "ready".
  if (at(memo, "/merged") == true && at(memo, "/recorder_reconstruction_intent/enabled") == true && diarize &&
      !speakers_done) {
    memo["status"] = "waiting_speakers";
    Value& reconstruction = memo["recorder_reconstruction"];
    if (!reconstruction.is_object()) reconstruction = Value::object();
    reconstruction["speaker_stage"] = cancelled ? "cancelled" : "failed";
  } else {
    memo["status"] = cancelled ? "cancelled" : transcript_kept ? "ready" : "failed";
  }
  memo["step"] = cancelled         ? "Paused"
                 : transcript_kept ? "Transcript ready · speaker identification needs attention"
                                   : "Processing failed";
  // With the transcript kept, the message is in "warning" instead, so the memo does not show as
  // failed.
  memo["error"] = transcript_kept || cancelled ? std::string() : std::string(error);
  Value& generation = memo["generation"];
  if (!generation.is_object()) generation = Value::object();
  generation["phase"] = cancelled ? "cancelled" : transcript_kept ? "transcript-ready" : "failed";

  // Read again because the state may have become "failed" above, and copied so that it does not
  // depend on the memo while members are added.
  const Value speakers = at(memo, "/speaker_diarization/state");
  const bool wants_summary = pipeline::request_wants_summary(request);
  // Speaker work that was cancelled, or that failed with no summary wanted, says nothing about the
  // automatic stages, so their states stay.
  if (speakers == "cancelled" || (diarize && speakers == "failed" && !wants_summary)) return;
  Value& auto_processing = memo["auto_processing"];
  if (!auto_processing.is_object()) auto_processing = Value::object();
  const char* x = cancelled ? "cancelled" : "failed";
  // Picks the stage that takes the blame. A wanted summary waits for the failed speakers.
  // Otherwise, with a complete transcript and revision 7 against an expected 7, the summary is
  // marked; at revision 8, unless the request has source_complete, the transcription is.
  if (speakers == "failed" && wants_summary) {
    auto_processing["summary"] = "waiting-speakers";
    if (at(request, "/manual_summary_after_transcript") == true) auto_processing["explicit_summary"] = true;
  } else if (asr_complete &&
             (at(request, "/source_complete") == true || at(memo, "/revision") == at(request, "/expected_revision"))) {
    auto_processing["summary"] = x;
  } else {
    auto_processing["transcription"] = x;
  }
}

// Returns nothing after settling the memo, or a text saying why it was left untouched.
std::optional<std::string> settle_faulted_memo(Value& memo, const Value& attempt, std::string_view text,
                                               const core::Clock& clock) {
  // The guard keeps a late fault from overwriting a result that is already final.
  if (!pipeline::is_busy_status(core::json::text_or_empty(at(memo, "/status")))) return "Processing already settled";
  // Looks the value up at each call, so it sees the changes made by earlier steps.
  auto is_one_of = [&](const char* pointer, std::initializer_list<const char*> words) {
    const Value& v = at(memo, pointer);
    for (const char* word : words)
      if (v == word) return true;
    return false;
  };
  if (is_one_of("/speaker_diarization/state", {"pending", "running"})) {
    Value sd = pipeline::speaker_diarization_with_state(memo, "failed", clock);
    sd["error"] = text;
    sd["resume_when_ready"] = false;
    memo["speaker_diarization"] = std::move(sd);
  }
  // Summaries held back for these speakers must fail along with them, since they would otherwise
  // wait for a stage that has ended.
  if (is_one_of("/recorder_reconstruction/speaker_stage", {"waiting_for_model", "pending", "running"})) {
    memo["recorder_reconstruction"]["speaker_stage"] = "failed";
    memo["recorder_reconstruction"]["speaker_error"] = text;
    if (is_one_of("/recorder_summary_state", {"held_for_reconstruction", "pending"}))
      memo["recorder_summary_state"] = "failed";
    if (at(memo, "/auto_processing/summary") == "waiting-speakers") memo["auto_processing"]["summary"] = "failed";
  }
  if (at(memo, "/recorder_transcription_state") == "running") memo["recorder_transcription_state"] = "failed";
  if (is_one_of("/auto_processing/transcription", {"running", "queued"}))
    memo["auto_processing"]["transcription"] = "failed";
  if (at(memo, "/recorder_summary_state") == "running") memo["recorder_summary_state"] = "failed";
  // A summary waiting for a model or an authorization is not in this list and keeps its state.
  if (is_one_of("/auto_processing/summary", {"queued", "running"})) memo["auto_processing"]["summary"] = "failed";
  memo["status"] = "failed";
  memo["step"] = "Processing failed";
  memo["error"] = text;
  Value& generation = memo["generation"];
  if (!generation.is_object()) generation = Value::object();
  generation["phase"] = "failed";
  // Progress is settled only when it belongs to this attempt, so another attempt's progress is not
  // closed. Without a start time the elapsed time stays empty.
  if (attempt.is_string() && at(memo, "/processing_progress/attempt") == attempt &&
      memo["processing_progress"].is_object()) {
    std::optional<uint64_t> elapsed;
    if (const Value& since = at(memo, "/generation/started_at"); since.is_string())
      elapsed = pipeline::millis_since_rfc3339(since.get<std::string>(), clock);
    memo["processing_progress"] = processing_progress::settle_progress(
        memo["processing_progress"], "failed", attempt.get<std::string>(), elapsed, clock);
  }
  memo["updated_at"] = core::now_rfc3339(clock);
  return std::nullopt;
}

// "notes" follows from the summary ID and not from the memo: a null ID gives false, any other
// value true.
Value result_ready_payload(const Value& memo, const Value& summary_id) {
  return Value{{"id", at(memo, "/id")},
               {"folder_id", at(memo, "/folder_id")},
               {"title", at(memo, "/title")},
               {"revision", at(memo, "/revision")},
               {"notes", !summary_id.is_null()},
               {"summary_id", summary_id}};
}

}  // namespace processing
