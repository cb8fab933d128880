/*
 * Turns what admission decided about an attempt into one batch of memo edits, made in memory and
 * left to the caller to save. The refusal test comes first, so a refused attempt leaves no trace.
 * After it the speaker state is reset, the generation and the transcription intent are written for
 * the new attempt, and the resumable request is built from the memo in that edited form. The
 * queued status and the waiting step follow once the records they refer to are in place.
 */
#include "pipeline/attempt_record.h"

#include <string>

#include "pipeline/json_lookup.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/memo_updates.h"
#include "pipeline/request_predicates.h"

namespace pipeline {

using core::json::Value;
using json_lookup::at;

namespace {

std::optional<uint64_t> attempt_count(const Value& memo) {
  return core::json::as_unsigned(at(memo, "/speaker_diarization/attempt_count"));
}

// "organize" covers transcription and speakers, "summary" the summary after them.
Value planned_stages(const AttemptRecord& a) {
  const bool speaker_work = a.transcribes || a.speakers_pending || a.initial_speakers || a.speaker_only;
  Value stages = Value::array();
  if (speaker_work) stages.push_back("organize");
  // Without permission for an automatic summary the plan ends at "organize", or is empty when no
  // transcription or speaker work is due either.
  if (!a.auto_summary_permission) return stages;
  // With nothing to transcribe or attribute, the summary is the whole job, so the request's
  // summary flags are not consulted.
  if (!speaker_work) return Value::array({"summary"});
  if (!request_wants_summary(a.snapshot)) return stages;
  // Speakers alone lead to a summary only when one was asked for or may follow on its own.
  if (a.speaker_only && at(a.snapshot, "/summary_requested") != true && at(a.snapshot, "/auto_summarize") != true)
    return stages;
  stages.push_back("summary");
  return stages;
}

}  // namespace

bool build_processing_request(const AttemptRecord& a, Value& memo) {
  // Automatic speaker identification runs at most twice per recording.
  if (a.automatic_diarize && (!speaker_stage_resumable(memo) || attempt_count(memo).value_or(0) > 1)) return false;
  // Read before the speaker state is rewritten below. A stored count of 1 passes the test above
  // and becomes 2 here; the next automatic attempt then reads 2 and is refused.
  const uint64_t next_speaker_attempt = attempt_count(memo).value_or(0) + 1;

  if (a.interactive_transcribe) {
    const Value& chosen = at(a.audio_authorization, "/model_id");
    memo["last_transcription_choice"] = {{"model", chosen.is_string() ? chosen : Value(std::string(a.batch_model))},
                                         {"language", at(a.snapshot, "/asr_language")}};
  }
  memo["processing_stopped"] = false;
  if (const Value& stage = at(a.request, "/recorder_automatic_stage"); stage.is_string())
    memo["recorder_" + stage.get<std::string>() + "_state"] = "running";
  // A missing or non-string value leaves the memo's earlier choice standing.
  for (const char* key : {"template", "summary_language", "custom_prompt"})
    if (const Value& v = at(a.request, (std::string("/") + key).c_str()); v.is_string()) memo[key] = v;
  if (a.transcribes || a.speakers_pending) memo["diarize"] = true;
  else if (const Value& d = at(a.request, "/diarize"); d.is_boolean()) memo["diarize"] = d;

  // Transcribing again over a finished transcript leaves the speaker state alone, unless speakers
  // are part of this attempt.
  if ((a.transcribes && at(a.memo_as_read, "/asr_complete") != true) || a.speaker_only || a.speakers_pending) {
    if (a.automatic_diarize) {
      Value state = speaker_diarization_with_state(memo, "pending");
      state["stage"] = "identifying_speakers";
      state["updated_at"] = a.now;
      state.erase("error");
      state["attempt_count"] = next_speaker_attempt;
      state["attempt_task_id"] = a.task_id;
      state["resume_when_ready"] = true;
      memo["speaker_diarization"] = std::move(state);
    } else {
      // Replacing the whole object drops attempt_count, so after a non-automatic run the count
      // reads as zero again.
      memo["speaker_diarization"] = {{"state", "pending"}, {"stage", "identifying_speakers"}, {"updated_at", a.now}};
    }
  }

  memo["generation"] = {
      {"id", a.task_id},
      {"kind", a.mode},
      {"template_id", at(a.snapshot, "/template/id")},
      {"template_name", at(a.snapshot, "/template/name")},
      {"phase", "queued"},
      {"needs_asr", a.transcribes},
      {"transcription_requested", a.transcribes},
      {"repair_summary_only_transcription_cancellation",
       at(a.snapshot, "/repair_summary_only_transcription_cancellation")},
      {"log_attempt_id", at(a.snapshot, "/attempt_id")},
      {"log_operation_id", at(a.snapshot, "/operation_id")},
      {"processing_stages", planned_stages(a)},
  };
  memo["transcription_stage_intent"] = {{"version", 2},
                                        {"attempt_id", at(a.snapshot, "/attempt_id")},
                                        {"required", a.stage_required},
                                        {"state", a.stage_required ? "pending" : "not_required"},
                                        {"purpose", a.purpose},
                                        {"inherited_from_attempt_id", a.inherited_attempt_id}};
  memo["processing_progress"] = nullptr;
  memo["processing_request"] = resumable_request(memo, a.snapshot, a.mode);
  memo["status"] = "queued";
  // The speaker test wins: an attempt that transcribes and also has speakers pending shows the
  // speaker text.
  memo["step"] = a.speaker_only || a.speakers_pending ? "Waiting to identify speakers"
                 : a.transcribes                     ? "Waiting to transcribe"
                                                     : "Waiting to generate summary";
  memo["error"] = "";
  memo["warning"] = "";
  memo["progress"] = nullptr;
  return true;
}

}  // namespace pipeline
