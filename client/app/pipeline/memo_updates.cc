#include "pipeline/memo_updates.h"

#include "core/time.h"

namespace pipeline {

using core::json::Value;

namespace {

Value& object_member(Value& memo, const char* key) {
  Value& v = memo[key];
  if (!v.is_object()) v = Value::object();
  return v;
}

}  // namespace

Value speaker_diarization_with_state(const Value& memo, std::string_view state) {
  Value out = Value::object();
  if (memo.is_object()) {
    auto it = memo.find("speaker_diarization");
    if (it != memo.end() && it->is_object()) out = *it;
  }
  out["state"] = state;
  return out;
}

core::Status mark_speaker_diarization_running(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                              const core::Clock& clock) {
  return update_memo_under_task(
      writer, job.task_ref(), {"speaker_diarization"}, true,
      [](Value& memo) { object_member(memo, "speaker_diarization")["state"] = "running"; }, clock);
}

core::Status cancel_speaker_identification(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                           const core::Clock& clock) {
  const std::string now = core::now_rfc3339(clock);
  return update_memo_under_task(
      writer, job.task_ref(), {"speaker_diarization"}, true,
      [&](Value& memo) {
        memo["speaker_diarization"] = {{"state", "cancelled"}, {"stage", "identifying_speakers"}, {"updated_at", now}};
      },
      clock);
}

core::Status clear_processing_request(workspace_database::WorkspaceWriter& writer, const ProcessingJob& job,
                                      const core::Clock& clock) {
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
        Value warning = "";
        if (auto sd = memo.find("speaker_diarization"); sd != memo.end() && sd->is_object())
          if (auto error = sd->find("error"); error != sd->end() && error->is_string()) warning = *error;
        memo["warning"] = std::move(warning);
      },
      clock);
}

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
  if (text("recorder_device_id") || text("recorder_source_identity")) memo["recorder_summary_state"] = "off";
}

}  // namespace pipeline
