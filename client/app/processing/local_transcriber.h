#pragma once
// Local recognition over the managed speech server: batch transcription of the normalised WAV in
// the attempt's window strategy, with the job's pause point (the user's pause, its cancel flag) as
// its safe point and the memo's status text and the counted audio seconds as its progress.
#include <memory>

#include "batch_asr/speech_detector.h"
#include "local_ai_runtime/speech_runtime.h"
#include "processing/processing_service.h"

namespace processing {

class RuntimeTranscriber final : public Transcriber {
 public:
  // `writer` gives the workspace for the status texts and the counted progress, `events` tells
  // the front end of that progress; `detector` is the program's one when null. `storage_root`
  // holds the installed runtime packages (none: the version is unknown).
  RuntimeTranscriber(local_ai_runtime::WhisperRuntime& runtime, std::shared_ptr<batch_asr::SpeechDetector> detector,
                     std::function<workspace_database::WorkspaceWriter*()> writer,
                     const core::Clock& clock = core::real_clock(), EventSink events = {},
                     std::function<core::Result<std::filesystem::path>()> storage_root = {})
      : runtime_(runtime),
        detector_(std::move(detector)),
        writer_(std::move(writer)),
        clock_(clock),
        events_(std::move(events)),
        storage_root_(std::move(storage_root)) {}
  core::Result<batch_asr::BatchAsrResult> transcribe(pipeline::ProcessingJob& job, const std::filesystem::path& wav,
                                                     double duration_seconds, std::string_view model_id) override;
  // The version of the installed speech runtime package, "unknown" when none is readable.
  std::string runtime_version() override;

 private:
  local_ai_runtime::WhisperRuntime& runtime_;
  std::shared_ptr<batch_asr::SpeechDetector> detector_;
  std::function<workspace_database::WorkspaceWriter*()> writer_;
  const core::Clock& clock_;
  EventSink events_;
  std::function<core::Result<std::filesystem::path>()> storage_root_;
};

}  // namespace processing
