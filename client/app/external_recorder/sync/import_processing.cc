/*
 * Moves an imported recording one automatic step forward, judged from a copy of its stored record.
 * advance_import_ai first drops recordings that are stopped, busy or filtered, then puts those
 * awaiting reconstruction on hold, and otherwise picks transcription or summary by `asr_complete`.
 * With the model ready it submits a request; without it the recording is marked as waiting, so a
 * later pass looks again. The stored changes go through rewrite_recording, which checks the fresh
 * record first, because the decision was made outside the lock. advance_all_import_ai applies the
 * same decision to a list of recordings.
 */
#include "external_recorder/sync/import_processing.h"

#include "external_recorder/diagnostics/journal_state.h"
#include "external_recorder/query_failure.h"
#include "external_recorder/sync/device_preferences.h"
#include "processing_status/busy_status.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/read_snapshots.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

namespace {

// A status that is missing or is no text counts as not busy.
bool busy_memo(const Value& memo) {
  const auto status = json::as_string(json::member(memo, "status"));
  return status && pipeline::is_busy_status(*status);
}

// `processing_stopped` has to be true to count, while `deleted_at` counts with any value but null.
bool stopped_or_deleted(const Value& memo) {
  return json::is_true(json::member(memo, "processing_stopped")) || !json::member(memo, "deleted_at").is_null();
}

// The recording under the writer lock; "Record not found" when there is none.
core::Result<Value> read_recording(batches::ManagementDocument& document, std::string_view memo_id) {
  workspace_database::WorkspaceWriter* writer = document.writer();
  if (writer == nullptr) return core::fail(batches::kNoWorkspaceText);
  auto guard = TRY(workspace_database::lock_writer_checked(*writer));
  return storage::load_live_memo(guard.connection(), memo_id);
}

// Reads the recording again under the lock and writes `change` into it unless `still_applies`
// says the recording moved on meanwhile; the write is journalled.
core::Status rewrite_recording(batches::ManagementDocument& document, std::string_view memo_id,
                               const std::function<bool(const Value& fresh)>& still_applies,
                               const std::function<void(Value& memo)>& change) {
  workspace_database::WorkspaceWriter* writer = document.writer();
  if (writer == nullptr) return core::fail(batches::kNoWorkspaceText);
  // Declared outside the locked block so that the journal entry is made after the lock is
  // released, and only for a saved change.
  Value written;
  {
    auto guard = TRY(workspace_database::lock_writer_checked(*writer));
    Value memo = TRY(storage::load_live_memo(guard.connection(), memo_id));
    // A recording that moved on is no error: the caller gets success, and nothing is written or
    // journalled.
    if (!still_applies(memo)) return {};
    change(memo);
    TRY(storage::save_memo(guard.connection(), memo));
    written = std::move(memo);
  }
  diagnostics::journal_recording_processing(written);
  return {};
}

// A missing flag means not ready.
bool model_ready(const Value& status, const char* member) { return json::is_true(json::member(status, member)); }

}  // namespace

core::Status advance_import_ai(batches::ManagementDocument& document, const ImportProcessingPorts& ports,
                               std::string_view memo_id) {
  const Value memo = TRY(read_recording(document, memo_id));
  // Deduplicated by the journal: a pass that changes nothing adds no line.
  diagnostics::journal_recording_processing(memo);
  if (stopped_or_deleted(memo) || busy_memo(memo) ||
      json::text_is(json::member(json::member(memo, "recorder_silence"), "state"), "filtered") ||
      json::text_is(json::member(json::member(memo, "recorder_reconstruction"), "state"), "preparing"))
    return {};

  // If the port is unset or fails, the empty object makes both models read as not ready, so the
  // recording is marked as waiting instead of the step failing.
  const Value models = ports.models_status ? ports.models_status().value_or(Value::object()) : Value::object();
  const std::string device_id = json::member_text(memo, "recorder_device_id");
  const Value record = device_cleanup_setting(document, device_id);
  // The recording and its device must both allow the summary. A missing `recorder_auto_summary`
  // counts as yes, and so does a device setting that yields no value.
  const bool summary_wanted = json::member(memo, "recorder_auto_summary") != Value(false) &&
                              batches::device_auto_summarize(document, device_id).value_or(true);
  const bool reconstruct = json::is_true(json::member(json::member(memo, "recorder_reconstruction_intent"), "enabled"));

  if (reconstruct) {
    const Value& reconstruction = json::member(memo, "recorder_reconstruction");
    const Value& state = json::member(reconstruction, "state");
    const Value& speaker_stage = json::member(reconstruction, "speaker_stage");
    // This has to come before `speakers_waiting`: a failed stage is text too and the status is not
    // "ready", so the recording would otherwise be put on hold again.
    if (json::text_is(json::member(memo, "status"), "failed") && json::text_is(speaker_stage, "failed")) return {};
    const bool speakers_waiting = speaker_stage.is_string() && !json::text_is(json::member(memo, "status"), "ready");
    std::optional<std::string> target;
    std::optional<std::string> step;
    // A grouped recording that is not itself the merged one is suppressed and keeps its step text.
    // The other hold also sets a step, and the speaker models take precedence over reconstruction
    // in its wording.
    if (json::text_is(state, "grouped") && !json::is_true(json::member(memo, "merged"))) {
      target = "suppressed_by_conversation";
    } else if (speakers_waiting || (json::is_true(json::member(memo, "asr_complete")) &&
                                    (json::text_is(state, "pending") || json::text_is(state, "claimed")))) {
      target = "held_for_reconstruction";
      step = speakers_waiting ? kWaitingSpeakerModelsStep : kWaitingReconstructionStep;
    }
    if (target) {
      // Already in the wanted state, so repeated passes do not save the recording again.
      if (json::text_is(json::member(memo, "recorder_summary_state"), *target)) return {};
      // The hold rests on these two values, so the write is dropped if either has changed. As the
      // recording was not busy when read, an unchanged status also means it is not busy now.
      const Value status_then = json::member(memo, "status");
      const Value speakers_then = speaker_stage;
      return rewrite_recording(
          document, memo_id,
          [&](const Value& fresh) {
            return !stopped_or_deleted(fresh) && json::member(fresh, "status") == status_then &&
                   json::member(json::member(fresh, "recorder_reconstruction"), "speaker_stage") == speakers_then;
          },
          [&](Value& fresh) {
            fresh["recorder_summary_state"] = *target;
            if (step) fresh["step"] = *step;
          });
    }
  }

  // `asr_complete` decides everything below: when true, the model flag is `model`, the state
  // member `recorder_summary_state` and the operation "generate"; otherwise they are `asr`,
  // `recorder_transcription_state` and "transcribe".
  const bool summary_stage = json::is_true(json::member(memo, "asr_complete"));
  const std::string stage = summary_stage ? "summary" : "transcription";
  const bool ready = model_ready(models, summary_stage ? "model" : "asr");
  if (summary_stage && !summary_wanted) return {};
  // Only an explicit false turns transcription off; a record without the member still transcribes.
  if (!summary_stage && json::member(record, "auto_transcribe") == Value(false)) return {};
  const std::string state_member = "recorder_" + stage + "_state";
  const Value& stage_state = json::member(memo, state_member);
  // These states end the automatic work of the stage. "waiting_for_model" and
  // "held_for_reconstruction" are not among them, so such a recording goes on once its condition
  // clears.
  if (json::text_is(stage_state, "cancelled") || json::text_is(stage_state, "failed") ||
      json::text_is(stage_state, "completed"))
    return {};

  auto may_write = [](const Value& fresh) { return !stopped_or_deleted(fresh) && !busy_memo(fresh); };
  if (summary_stage) {
    const Value& segments = json::member(memo, "segments");
    // Without transcript segments there is nothing to summarize.
    if (!segments.is_array() || segments.empty()) return {};
    const Value& diarization = json::member(memo, "speaker_diarization");
    if (diarization.is_object()) {
      const Value& speakers = json::member(diarization, "state");
      // The "failed" summary state written here also stops later passes at the stage check above,
      // so the attention step stays in place.
      if (json::text_is(speakers, "failed"))
        return rewrite_recording(document, memo_id, may_write, [](Value& fresh) {
          fresh["recorder_summary_state"] = "failed";
          fresh["step"] = kSpeakerAttentionStep;
        });
      if (json::text_is(speakers, "waiting-model") || json::text_is(speakers, "pending") ||
          json::text_is(speakers, "running"))
        return {};
    }
  }

  if (ready) {
    // Example: a transcription with a wanted summary and reconstruction enabled sends
    // `summary_after_transcript` as false, because the summary must not run ahead of the
    // reconstruction; without reconstruction it is true.
    const Value options{{"recorder_automatic_stage", stage},
                        {"summary_after_transcript", summary_stage || (summary_wanted && !reconstruct)},
                        {"resume_recording", json::member(json::member(memo, "processing_request"), "snapshot").is_object()}};
    // Checked only when a request is due, so a missing model is still recorded without a
    // processing service.
    if (!ports.submit) return core::fail("The processing service is not running");
    return ports.submit(memo_id, summary_stage ? "generate" : "transcribe", options);
  }
  return rewrite_recording(document, memo_id, may_write, [&](Value& fresh) {
    fresh[state_member] = "waiting_for_model";
    fresh["step"] = "Saved locally · waiting for local " + stage + " models";
  });
}

void advance_all_import_ai(batches::ManagementDocument& document, const ImportProcessingPorts& ports) {
  std::vector<std::string> ids;
  // Without a workspace the list stays empty and the pass does nothing.
  if (workspace_database::WorkspaceWriter* writer = document.writer()) {
    // A light snapshot: the pass reads beside the writer, which it takes only when the pool refuses.
    auto listed = [&]() -> core::Result<std::vector<std::string>> {
      if (workspace_database::ReadPool* pool = document.read_pool())
        return workspace_database::read_recorder_memos_for_ai({*pool, *writer});
      auto guard = TRY(workspace_database::lock_writer_checked(*writer));
      return storage::list_recorder_memos_for_ai(guard.connection());
    }();
    ids = record_workspace_query_failure(document.service().get(), "advance_all_import_ai", std::move(listed));
  }
  // Each recording is read anew here, so a change since the listing is respected; a failure is
  // dropped and the next id follows.
  for (const auto& id : ids) (void)advance_import_ai(document, ports, id);
}

}  // namespace external_recorder::sync
