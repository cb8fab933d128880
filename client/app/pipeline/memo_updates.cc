/*
 * Edits a memo's JSON between pipeline stages so that its status, step, phase and waiting states
 * agree with each other. Each function that takes a writer passes update_memo_under_task the job's
 * task reference, the members concerned, a flag and a lambda that edits the memo in place, and
 * hands the returned status straight to its caller. Two of them pass false for the flag, because
 * resumable_request also reads the memo's revision and segments, which their lists do not name.
 * The functions without a writer build a value or edit a memo for use inside such an update.
 */
#include "pipeline/memo_updates.h"

#include "core/time.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_snapshot.h"

namespace pipeline {

using core::json::Value;
using json_lookup::at;

namespace {

// Returns a reference into the memo, so a write through it changes the memo itself. A missing,
// null or otherwise non-object member becomes an empty object first, while an existing object
// keeps its other members: setting "phase" on {"needs_asr": false} leaves both.
Value& object_member(Value& memo, const char* key) {
  Value& v = memo[key];
  if (!v.is_object()) v = Value::object();
  return v;
}

// False for a missing member as for null or a number; an empty string still counts as text.
bool has_text_member(const Value& memo, const char* key) {
  auto it = memo.find(key);
  return it != memo.end() && it->is_string();
}

// Runs inside an update whose member list must name these four members, as the lists of its three
// callers do.
void transcript_ready(Value& memo) {
  memo["status"] = "ready";
  memo["progress"] = 100;
  memo["step"] = "Transcript ready";
  object_member(memo, "generation")["phase"] = "transcript-ready";
}

}  // namespace

// Works on copies and leaves both arguments unchanged. A caller that stores the null result
// thereby clears any earlier processing_request.
Value resumable_request(const Value& memo, const Value& snapshot, std::string_view mode) {
  if (mode == "mindmap" || at(snapshot, "/cloud_summary").is_object() || at(snapshot, "/cloud_transcription").is_object())
    return nullptr;
  Value stored = snapshot;
  // Plan and model identity are blanked, so the stored request carries neither over from this
  // attempt. A null snapshot turns into an object at this first assignment.
  stored["progress_plan"] = nullptr;
  stored["model_identity"] = nullptr;
  const Value& segments = at(memo, "/segments");
  // A memo without a segments array is fingerprinted as an empty list, so the request has a
  // fingerprint in that case too.
  const std::string fingerprint = segments_fingerprint(segments.is_array() ? segments : Value::array());
  // The stored snapshot names the transcript it was stored with, so that a later stage can tell
  // whether the memo still holds that transcript (after a commit too, which raises the revision).
  stored["source_revision"] = at(memo, "/revision");
  stored["source_fingerprint"] = fingerprint;
  // Revision and fingerprint stand both here and inside the snapshot: for a memo at revision 7,
  // source_revision is 7 in both places.
  return Value{{"mode", mode},
               {"snapshot", std::move(stored)},
               {"source_revision", at(memo, "/revision")},
               {"source_fingerprint", fingerprint}};
}

// Starts from the existing object so that members such as source_fingerprint survive a change of
// state; anything but an object starts empty. Example: {state "failed", error "x",
// resume_when_ready true} marked "running" keeps resume_when_ready and loses error.
Value speaker_diarization_with_state(const Value& memo, std::string_view state, const core::Clock& clock) {
  Value out = Value::object();
  if (memo.is_object()) {
    auto it = memo.find("speaker_diarization");
    if (it != memo.end() && it->is_object()) out = *it;
  }
  out["state"] = state;
  out["stage"] = "identifying_speakers";
  out["updated_at"] = core::now_rfc3339(clock);
  // mark_transcript_ready copies a remaining error into the memo's warning, so one left over from
  // an earlier failure would show up there after a later run.
  if (state != "failed") out.erase("error");
  return out;
}

core::Status mark_speaker_diarization_running(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                              const core::Clock& clock) {
  // The new object is derived from the memo that the update hands in, not from one the job read
  // earlier.
  return update_memo_under_task(
      writer, job.task_ref(), {"speaker_diarization"}, true,
      [&](Value& memo) { memo["speaker_diarization"] = speaker_diarization_with_state(memo, "running", clock); }, clock);
}

core::Status cancel_speaker_identification(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                           const core::Clock& clock) {
  const std::string now = core::now_rfc3339(clock);
  return update_memo_under_task(
      writer, job.task_ref(), {"speaker_diarization"}, true,
      [&](Value& memo) {
        // Replaces the whole object instead of going through speaker_diarization_with_state: an
        // old error, resume_when_ready and source_fingerprint all go with it, so no mark to resume
        // is left behind.
        memo["speaker_diarization"] = {{"state", "cancelled"}, {"stage", "identifying_speakers"}, {"updated_at", now}};
      },
      clock);
}

core::Status clear_processing_request(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                      const core::Clock& clock) {
  // The member is set to null, not erased; at() reads both the same way.
  return update_memo_under_task(
      writer, job.task_ref(), {"processing_request"}, true, [](Value& memo) { memo["processing_request"] = nullptr; },
      clock);
}

core::Status mark_transcript_ready(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                   const core::Clock& clock) {
  return update_memo_under_task(
      writer, job.task_ref(),
      {"status", "progress", "step", "generation", "processing_request", "warning", "speaker_diarization"}, true,
      [](Value& memo) {
        memo["status"] = "ready";
        memo["progress"] = 100;
        memo["step"] = "Transcript ready";
        object_member(memo, "generation")["phase"] = "transcript-ready";
        memo["processing_request"] = nullptr;
        // Rebuilt on each call, so a warning from an earlier stage does not stay: it becomes the
        // speaker error if that is a text, else empty. speaker_diarization is in the member list
        // only to be read here.
        Value warning = "";
        if (auto sd = memo.find("speaker_diarization"); sd != memo.end() && sd->is_object())
          if (auto error = sd->find("error"); error != sd->end() && error->is_string()) warning = *error;
        memo["warning"] = std::move(warning);
      },
      clock);
}

// The caller's update must cover each member written here, recorder_summary_state included.
// processing_request and warning are left as they are.
void mark_transcript_ready_summary_off(Value& memo) {
  memo["status"] = "ready";
  memo["progress"] = 100;
  memo["step"] = "Transcript ready";
  object_member(memo, "generation")["phase"] = "transcript-ready";
  object_member(memo, "auto_processing")["summary"] = "off";
  const auto text = [&](const char* key) {
    auto it = memo.find(key);
    return it != memo.end() && it->is_string();
  };
  // Only a memo that carries one of the recorder texts gets this state; an ordinary recording does
  // not gain the member.
  if (text("recorder_device_id") || text("recorder_source_identity")) memo["recorder_summary_state"] = "off";
}

core::Status hold_for_reconstruction(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                     const core::Clock& clock) {
  return update_memo_under_task(
      writer, job.task_ref(), {"status", "step", "recorder_reconstruction", "recorder_summary_state", "speaker_diarization"},
      true,
      [](Value& memo) {
        memo["status"] = "waiting_speakers";
        memo["step"] = "Combined · speaker identification needs attention";
        // The state is spelled with a hyphen in speaker_diarization and with underscores in
        // speaker_stage. Any state other than "waiting-model", a missing one included, is stored
        // as "failed".
        object_member(memo, "recorder_reconstruction")["speaker_stage"] =
            at(memo, "/speaker_diarization/state") == "waiting-model" ? "waiting_for_model" : "failed";
        // One of the values that retire_stale_summary_waits later turns to "off" when automatic
        // summaries are not permitted, so the spelling must match there.
        memo["recorder_summary_state"] = "held_for_reconstruction";
      },
      clock);
}

core::Status mark_reconstruction_speakers_complete(workspace_database::WorkspaceWriter& writer,
                                                   const ProcessingJob& job, const core::Clock& clock) {
  // Only the stage changes; the status and the held summary stay as hold_for_reconstruction set
  // them.
  return update_memo_under_task(
      writer, job.task_ref(), {"recorder_reconstruction"}, true,
      [](Value& memo) { object_member(memo, "recorder_reconstruction")["speaker_stage"] = "complete"; }, clock);
}

core::Status mark_summary_waiting_model(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                        const Value& request, const core::Clock& clock) {
  // The stored request names the memo's revision and transcript: the whole memo is read.
  return update_memo_under_task(
      writer, job.task_ref(), {"status", "step", "generation", "auto_processing", "processing_request"}, false,
      [&](Value& memo) {
        // Progress and warning are left alone here, whereas defer_summary_for_model sets both.
        memo["status"] = "ready";
        memo["step"] = "Transcript ready";
        object_member(memo, "generation")["phase"] = "transcript-ready";
        object_member(memo, "auto_processing")["summary"] = "waiting-model";
        // "ready" together with "waiting-model" is a pair for which processing_read_view hides the
        // request, so a stage that loads the memo sees null here.
        memo["processing_request"] = resumable_request(memo, request, job.mode);
      },
      clock);
}

core::Status defer_summary_for_model(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                     const Value& request, const core::Clock& clock) {
  return update_memo_under_task(
      writer, job.task_ref(),
      {"status", "progress", "step", "generation", "auto_processing", "warning", "processing_request"}, false,
      [&](Value& memo) {
        transcript_ready(memo);
        object_member(memo, "auto_processing")["summary"] = "waiting-model";
        memo["warning"] = "Transcript saved. Summary is waiting for the selected AI model.";
        // Built in the same update that marks the wait, so its revision and fingerprint describe
        // the transcript this wait belongs to.
        memo["processing_request"] = resumable_request(memo, request, job.mode);
      },
      clock);
}

core::Status finish_speaker_only_job(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                     std::optional<std::string> warning, const core::Clock& clock) {
  return update_memo_under_task(writer, job.task_ref(),
                                {"status", "progress", "step", "recorder_transcription_state", "generation", "error",
                                 "warning", "processing_request", "recorder_summary_state", "recorder_source_identity",
                                 "speaker_diarization"},
                                true,
                                [&](Value& memo) {
                                  transcript_ready(memo);
                                  // Either text marks a recorder memo; other memos get no
                                  // recorder_transcription_state.
                                  if (has_text_member(memo, "recorder_source_identity") || has_text_member(memo, "recorder_device_id"))
                                    memo["recorder_transcription_state"] = "completed";
                                  // Emptied even when a warning is passed, so trouble in this run
                                  // shows as a warning and not as an error.
                                  memo["error"] = "";
                                  memo["warning"] = warning.value_or("");
                                  memo["processing_request"] = nullptr;
                                  // A failed recorder summary is reset only once the speakers are
                                  // complete; with another speaker state the failure stays. Other
                                  // summary states, such as "off", are not touched.
                                  if (at(memo, "/speaker_diarization/state") == "complete" &&
                                      at(memo, "/recorder_summary_state") == "failed")
                                    memo["recorder_summary_state"] = "";
                                },
                                clock);
}

core::Status defer_summary_for_authorization(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                             const core::Clock& clock) {
  return update_memo_under_task(
      writer, job.task_ref(),
      {"status", "progress", "step", "generation", "auto_processing", "processing_request", "warning"}, true,
      [](Value& memo) {
        transcript_ready(memo);
        object_member(memo, "auto_processing")["summary"] = "waiting-cloud-authorization";
        // No request is kept, in line with resumable_request, which gives null for a cloud
        // summary.
        memo["processing_request"] = nullptr;
        memo["warning"] = "Transcript saved. Authorize this cloud summary destination or generate a summary explicitly.";
      },
      clock);
}

core::Status defer_speakers_for_model(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                      const Value& segments, bool summary_wanted, bool manual_cloud_summary,
                                      const core::Clock& clock) {
  return update_memo_under_task(
      writer, job.task_ref(),
      {"speaker_diarization", "status", "step", "generation", "auto_processing", "recorder_reconstruction", "merged",
       "recorder_reconstruction_intent"},
      true,
      [&](Value& memo) {
        Value sd = speaker_diarization_with_state(memo, "waiting-model", clock);
        sd["resume_when_ready"] = true;
        // Fingerprints the segments passed in, not the memo's, which ties the later speaker run to
        // the transcript this job worked on.
        sd["source_fingerprint"] = segments_fingerprint(segments.is_array() ? segments : Value::array());
        memo["speaker_diarization"] = std::move(sd);
        // Both members must be the boolean true; a missing one or the number 1 does not count.
        // They are in the member list only to be read here.
        const bool reconstruction =
            at(memo, "/merged") == true && at(memo, "/recorder_reconstruction_intent/enabled") == true;
        // Example: merged with the intent enabled gives "waiting_speakers" and the stage
        // "waiting_for_model"; merged alone gives "ready" and leaves recorder_reconstruction
        // untouched.
        memo["status"] = reconstruction ? "waiting_speakers" : "ready";
        if (reconstruction) object_member(memo, "recorder_reconstruction")["speaker_stage"] = "waiting_for_model";
        memo["step"] = "Transcript ready · speaker models preparing";
        object_member(memo, "generation")["phase"] = "transcript-ready";
        // When no summary is wanted, the summary state stays as it was. Otherwise a manual cloud
        // summary waits for its authorization and not for the speakers.
        if (summary_wanted)
          object_member(memo, "auto_processing")["summary"] =
              manual_cloud_summary ? "waiting-cloud-authorization" : "waiting-speakers";
      },
      clock);
}

}  // namespace pipeline
