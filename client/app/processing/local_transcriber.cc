#include "processing/local_transcriber.h"

#include "analytics/processing.h"
#include "batch_asr/runtime_speech_service.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/runtime_manifest.h"
#include "local_runtime_orphans/reaper.h"
#include "pipeline/json_lookup.h"
#include "pipeline/task_memo_update.h"
#include "processing/progress.h"
#include "processing_progress/error_class.h"

namespace processing {

using pipeline::json_lookup::at;

core::Result<batch_asr::BatchAsrResult> RuntimeTranscriber::transcribe(pipeline::ProcessingJob& job,
                                                                       const std::filesystem::path& wav,
                                                                       double duration_seconds,
                                                                       std::string_view model_id) {
  batch_asr::RuntimeSpeechService speech(runtime_, clock_, job.cancel.get(), &job);
  std::shared_ptr<batch_asr::SpeechDetector> detector = detector_ ? detector_ : batch_asr::program_speech_detector();
  batch_asr::JobHooks hooks;
  hooks.run_state = job.cancel.get();
  // The user's pause holds the transcription at its next safe point; a live recording or a cancel
  // raises the run state, which wakes a held pause and ends the run.
  hooks.check_point = [&job] { return pipeline::job_pause_point(job); };
  hooks.pause_point = hooks.check_point;
  hooks.publish_status = [&](std::string_view status, std::string_view text, uint64_t percent) -> core::Status {
    workspace_database::WorkspaceWriter* w = writer_ ? writer_() : nullptr;
    if (!w) return {};
    return pipeline::publish_transcription_status(*w, job.task_ref(), status, text, percent, clock_);
  };
  // The recognised seconds of audio; a job that was cancelled or lost the memo ends here.
  hooks.report_progress = [&](double completed, double total) -> core::Status {
    workspace_database::WorkspaceWriter* w = writer_ ? writer_() : nullptr;
    if (!w) return pipeline::check_cancelled(*job.cancel);
    ProgressUpdate update;
    update.stage = "organize";
    update.phase = "asr";
    update.completed = completed;
    update.total = total;
    update.unit = "audio_seconds";
    return apply_progress_update(ProgressTarget{w, events_, &clock_}, job, update);
  };
  hooks.task_view = pipeline::task_view(job.request, job.memo_id);

  batch_asr::TranscribeInput input;
  // Every span and detail line of the transcription carries the task it belongs to.
  input.base_details = hooks.task_view;
  input.audio = wav;
  const Value& strategy = at(job.request, "/whisper_window_strategy");
  input.strategy = strategy.is_string() ? strategy.get<std::string>() : std::string(batch_asr::kLegacyStrategy);
  input.duration_seconds = duration_seconds;
  input.detector = detector.get();
  input.request.speech = &speech;
  input.request.job = &hooks;
  input.request.strategy = input.strategy;
  input.request.model_id = std::string(model_id);
  input.request.batch_model = at(job.request, "/batch_model");
  const Value& language = at(job.request, "/asr_language");
  if (language.is_string() && !language.get<std::string>().empty()) input.request.language = language.get<std::string>();
  input.request.duration_seconds = duration_seconds;
  if (job.pause) job.pause->begin_running();
  auto result = batch_asr::transcribe_recording(input);
  // The job's transcription task in analytics learns the model and the backend it ran on.
  std::optional<std::string_view> backend;
  if (auto active = runtime_.active_backend())
    if (auto parsed = processing_progress::parse_gpu_backend(local_ai_runtime::backend_name(*active)); parsed != "unknown")
      backend = parsed;
  analytics_processing::record_stage_event(job.task_id(), "transcription", model_id, "whisper", backend);
  // A pause asked for at the very end is still honoured, and a cancel meanwhile is seen.
  if (job.pause)
    if (auto closed = job.pause->finish_running(*job.cancel, result.has_value()); result && !closed)
      return std::unexpected(closed.error());
  return result;
}

std::string RuntimeTranscriber::runtime_version() {
  if (!storage_root_) return "unknown";
  auto root = storage_root_();
  if (!root) return "unknown";
  auto current = local_ai_runtime::read_current_runtime(
      *root / local_runtime_orphans::kRuntimesFolder /
      local_ai_runtime::component_name(local_ai_runtime::RuntimeComponent::Asr));
  if (!current || !*current || (*current)->package.version.empty()) return "unknown";
  return (*current)->package.version;
}

}  // namespace processing
