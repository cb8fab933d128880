#include "recording/transcription/live_environment.h"

#include "core/journal.h"
#include "core/pending.h"
#include "model_inventories/inventories.h"

namespace recording::transcription {
namespace {

class PendingSpeechRuntime final : public LiveSpeechRuntime {
 public:
  core::Result<std::string> ensure_whisper_server(std::string_view, const Json&, const std::atomic<bool>&,
                                                  bool) override {
    return core::pending("subsystem 10: local_ai_runtime::ensure_whisper_server");
  }
  bool is_current_endpoint(std::string_view) const override { return false; }
};

}  // namespace

bool is_whisper_model(std::string_view model_id) {
  const auto& models = model_inventories::built_in_speech_models();
  if (!models.is_array()) return false;
  for (const auto& m : models) {
    if (!m.is_object()) continue;
    auto id = m.find("id");
    auto runtime = m.find("runtime");
    if (id != m.end() && id->is_string() && *id == model_id) return runtime != m.end() && *runtime == "whisper";
  }
  return false;
}

core::Status write_transcript_checkpoint(const std::filesystem::path& recording, const LiveTranscriptState& state) {
  if (state.status != "finished" && state.status != "error") return {};
  TRY(live_transcription::write_live_transcript(recording.parent_path() / live_transcription::kLiveTranscriptFileName,
                                                state));
  runtime_journal::record("recording.live", "checkpoint_persisted", {{"session_id", state.session_id}});
  return {};
}

LiveEnvironment default_live_environment() {
  LiveEnvironment env;
  env.queue = inference_queue::InferenceQueue::create();
  env.runtime = std::make_shared<PendingSpeechRuntime>();
  env.make_detector = []() -> core::Result<std::unique_ptr<FrameDetector>> {
    return core::pending("subsystem 10: local_vad::SileroVad");
  };
  env.detect_row_loop = [](const Json&) -> core::Result<bool> {
    return core::pending("subsystem 10: batch_asr::detect_row_loop");
  };
  env.map_window_segments = [](const Json&, const LiveWindowRequest&) -> core::Result<std::vector<Json>> {
    return core::pending("subsystem 10: batch_asr::map_window_segments");
  };
  env.is_whisper_model = is_whisper_model;
  // FIXME: the local model runtimes' shut-down flag belongs to their service (subsystem 16), which
  // this build does not have; nothing shuts them down yet.
  env.is_shutting_down = [] { return false; };
  env.write_checkpoint = write_transcript_checkpoint;
  env.start_translation = [](const TranslationStart&) -> core::Result<std::shared_ptr<LiveTranslationSession>> {
    return core::pending("subsystem 30: live_translation::start_session");
  };
  env.run_cloud_session = [](const CloudLiveInputs&) -> core::Status {
    return core::pending("subsystem 13: cloud_asr::run_live_session");
  };
  env.pause_active_job = [] {};
  return env;
}

}  // namespace recording::transcription
