#pragma once
// The local diarisation run of the speaker inference worker: model validation, audio, voice
// activity, the diarizer on the speech-masked audio, the small-cluster merge and the final
// per-speaker embeddings, each stage reported through `RunEvents` in the worker's event forms.
//
// The worker hands in what it owns: the event writer (an implementation that cannot write ends
// the worker, as the protocol requires), the model files and the check that verifies them. The
// run itself writes no file and keeps no state.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "local_speaker_diarization/diarization_records.h"
#include "local_speaker_diarization/speaker_engine.h"

namespace local_speaker_diarization {

inline constexpr std::string_view kSherpaBackend = "sherpa-onnx";
inline constexpr std::string_view kSherpaModelId = "pyannote-segmentation-3.0-int8+3dspeaker-eres2net-en-voxceleb";
inline constexpr std::string_view kSpeechPrefilter = "silero-v6.2-onnx-clear-silence-v1";
inline constexpr float kClusteringThreshold = 1.1F;

class RunEvents {
 public:
  virtual ~RunEvents() = default;
  // One `Stage` event: phase "Begin", "End" or "Detail", the stage, its object.
  virtual void stage(std::string_view phase, std::string_view name, nlohmann::json fields) = 0;
  // One `Progress` event.
  virtual void progress(int32_t processed, int32_t total) = 0;
};

struct SpeakerModelFiles {
  std::filesystem::path segmentation;  // bytes on Linux: passed exactly
  std::filesystem::path embedding;
  std::string segmentation_sha256;  // the expected digests, for the descriptor and the details
  std::string embedding_sha256;
};

struct LocalRunRequest {
  bool embeddings_requested = true;
  std::optional<int32_t> speaker_count;
  int32_t threads = 1;  // 1 to 8
};

// What the run hands back (the worker's result record takes it over as it is).
struct LocalDiarization {
  std::string backend{kSherpaBackend};
  std::string model{kSherpaModelId};
  nlohmann::json descriptor;
  uint32_t speaker_count = 0;
  int32_t raw_speaker_count = 0;
  std::string speech_prefilter{kSpeechPrefilter};
  std::vector<SpeakerTurn> turns;
  std::vector<SpeakerEmbedding> embeddings;
};

// The audio of a run: a WAV path (read and checked in "audio-validation") or samples already read.
struct RunAudio {
  std::optional<std::filesystem::path> wav;
  std::span<const float> samples;
};

// Voice activity of the samples (the built-in detector in the program; tests may stand in).
using SpeechDetector = std::function<core::Result<std::vector<local_vad::SpeechRange>>(std::span<const float>)>;

struct RunPorts {
  RunEvents* events = nullptr;
  // The full verification of the model files; its error text ends the run in "model-validation".
  std::function<core::Status()> verify_models;
  SpeechDetector detect_speech;  // empty: local_vad::detect_speech_segments
  const core::Clock* clock = &core::real_clock();
  const std::atomic<bool>* cancel = nullptr;
};

// The whole run. Errors are the fixed texts of each stage.
core::Result<LocalDiarization> run_local_diarization(const SpeakerModelFiles& files, const RunAudio& audio,
                                                     const LocalRunRequest& request, const RunPorts& ports);

// The settings a local run applies, as its result records them (members in byte order).
nlohmann::json diarization_descriptor(std::optional<int32_t> speaker_count, int32_t threads,
                                      const std::string& segmentation_sha256, const std::string& embedding_sha256);

// The diarizer's progress throttle: a `Progress` event at most once a second, plus the one that
// completes the count; the first callback with a total of 2 or more reports the segmentation time.
class DiarizerProgressReporter {
 public:
  DiarizerProgressReporter(RunEvents& events, const core::Clock& clock, core::Clock::MonoTime run_start,
                           core::Clock::MonoTime inference_start);
  void report(int32_t processed, int32_t total);

  std::optional<core::Clock::MonoTime> first;
  std::optional<core::Clock::MonoTime> latest;
  int32_t latest_processed = 0;
  int32_t latest_total = 0;

 private:
  RunEvents& events_;
  const core::Clock& clock_;
  core::Clock::MonoTime run_start_;
  core::Clock::MonoTime inference_start_;
  std::optional<core::Clock::MonoTime> last_progress_;
};

// A `Detail` event; "elapsed_ms" (milliseconds since the run started) is added when missing; a
// detail that is not an object is dropped.
void emit_stage_detail(RunEvents& events, const core::Clock& clock, core::Clock::MonoTime run_start,
                       std::string_view stage, nlohmann::json detail);

}  // namespace local_speaker_diarization
