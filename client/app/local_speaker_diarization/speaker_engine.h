#pragma once
// The local speaker engine: the segmentation and embedding models on our ONNX runner, and the
// offline diarizer built on them (sliding 10 s windows, powerset decoding, per-window speaker
// embeddings, complete-linkage clustering of the unit-scaled embeddings by Euclidean distance,
// frame-level reconstruction).
//
// Audio is 16 kHz mono float samples in [-1, 1). The speech mask is applied as windows are read
// (`MaskedAudio`), so no second copy of a long recording is made. Results depend only on the
// audio, the models and the configuration: the thread count changes the speed, never a bit of the
// result.
//
// Thread safety: `SpeakerModels` is immutable and shared; `Embedder` serves one thread at a time.
// `run_diarizer` calls `progress` on the calling thread only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "local_vad/local_vad.h"

namespace onnx_runner {
class Model;
class Session;
}  // namespace onnx_runner

namespace local_speaker_diarization {

inline constexpr uint32_t kEngineSampleRate = 16000;
// Segmentation network: a 10 s window gives 589 frames of 270 samples each, each frame seeing 991
// samples; 3 local speakers decoded from 7 powerset classes (none, 3 singles, 3 pairs).
inline constexpr size_t kWindowSamples = 160000;
inline constexpr size_t kWindowFrames = 589;
inline constexpr size_t kFrameStepSamples = 270;
inline constexpr size_t kFrameFieldSamples = 991;
inline constexpr size_t kLocalSpeakers = 3;
inline constexpr size_t kPowersetClasses = 7;
// Embedding features: 80 log-mel bins every 10 ms over 25 ms frames; an extractor is ready once it
// holds a second of audio.
inline constexpr size_t kMelBins = 80;
inline constexpr size_t kMinEmbeddingSamples = 16000;

// The diarizer's configuration (the values of a local run; see diarization_descriptor).
struct DiarizerConfig {
  float window_shift_ratio = 0.1F;
  int32_t num_clusters = -1;  // a fixed speaker count, or -1 to cut by the threshold
  float clustering_threshold = 1.1F;
  float min_duration_on = 0.3F;
  float min_duration_off = 0.5F;
  int32_t threads = 1;
};

// The two loaded models. Loading reads the files (paths are bytes: passed as they are) and checks
// the graphs' inputs and outputs.
struct SpeakerModels {
  std::shared_ptr<const onnx_runner::Model> segmentation;
  std::shared_ptr<const onnx_runner::Model> embedding;

  static core::Result<SpeakerModels> load(const std::filesystem::path& segmentation_path,
                                          const std::filesystem::path& embedding_path);
  // The embedding model alone (no segmentation), for the uses that only embed.
  static core::Result<SpeakerModels> load_embedding(const std::filesystem::path& embedding_path);
  static core::Result<SpeakerModels> from_bytes(std::span<const uint8_t> segmentation_bytes,
                                                std::span<const uint8_t> embedding_bytes);
};

// Samples with everything outside the speech ranges read as silence.
class MaskedAudio {
 public:
  // No ranges given: the audio as it is.
  explicit MaskedAudio(std::span<const float> samples);
  MaskedAudio(std::span<const float> samples, const std::vector<local_vad::SpeechRange>& speech);
  size_t size() const { return samples_.size(); }
  // Samples [begin, begin + out.size()), zero past the end and outside speech.
  void copy(size_t begin, std::span<float> out) const;

 private:
  std::span<const float> samples_;
  std::vector<std::pair<size_t, size_t>> ranges_;  // sample [start, end), sorted and disjoint
  bool masked_ = false;
};

// 80-bin log-mel features of 16 kHz samples (25 ms frames every 10 ms, Povey window,
// pre-emphasis 0.97, DC removed, samples scaled to the 16-bit range), each bin less its mean over
// the frames. [frames x 80], row-major; no frame when the audio is shorter than one frame.
std::vector<float> embedding_features(std::span<const float> samples, size_t* frames);

// One embedding model session with its feature front end.
class Embedder {
 public:
  explicit Embedder(const SpeakerModels& models);
  ~Embedder();
  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;
  // The embedding of the samples (not unit-scaled), or the runner's error text.
  core::Result<std::vector<float>> embed(std::span<const float> samples);
  // The same from features already made ([frames x 80]).
  core::Result<std::vector<float>> embed_features(std::vector<float> features, size_t frames);
  size_t dimension() const { return dimension_; }

 private:
  std::unique_ptr<onnx_runner::Session> session_;
  size_t dimension_ = 0;
};

struct DiarizerSegment {
  float start = 0;
  float end = 0;
  int32_t speaker = 0;
  bool operator==(const DiarizerSegment&) const = default;
};

struct DiarizerResult {
  std::vector<DiarizerSegment> segments;  // by start time, then speaker
  int32_t num_speakers = 0;
  bool operator==(const DiarizerResult&) const = default;
};

// (processed, total) embedding chunks: called after every embedding, once the whole recording is
// segmented.
using DiarizerProgress = std::function<void(int32_t processed, int32_t total)>;

// What the diarizer asks of the two models; one per worker thread.
class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  // Powerset log-probabilities [589 x 7] of one window of 160,000 samples.
  virtual core::Result<std::vector<float>> segment(std::vector<float> window) = 0;
  // The embedding of [frames x 80] features.
  virtual core::Result<std::vector<float>> embed(std::vector<float> features, size_t frames) = 0;
};
using BackendFactory = std::function<std::unique_ptr<InferenceBackend>()>;

// The models on our runner.
BackendFactory runner_backends(const SpeakerModels& models);

// The offline diarizer. `cancel` (may be null) is read between windows and embeddings; a set flag
// ends the run with "Speaker diarization was cancelled".
core::Result<DiarizerResult> run_diarizer(const SpeakerModels& models, const MaskedAudio& audio,
                                          const DiarizerConfig& config, const std::atomic<bool>* cancel,
                                          const DiarizerProgress& progress);
// The same on other backends (the reference runtime in tests).
core::Result<DiarizerResult> run_diarizer_with(const BackendFactory& backends, const MaskedAudio& audio,
                                               const DiarizerConfig& config, const std::atomic<bool>* cancel,
                                               const DiarizerProgress& progress);

// ---- the diarizer's parts, for tests and the reference comparison ----

// Start samples of the windows over n samples (the last one zero-padded when it does not fit).
std::vector<size_t> window_starts(size_t n, float window_shift_ratio);
// Powerset log-probabilities [frames x 7] to active speakers [frames x 3] (0 or 1).
std::vector<uint8_t> powerset_to_speakers(std::span<const float> log_probs, size_t frames);
// Complete-linkage clusters of the rows (unit-scaled inside) by Euclidean distance, cut at
// `threshold` (merges up to and including it) or into `num_clusters` when that is positive.
// Labels 0, 1, ... in order of first appearance, the same on any number of threads.
std::vector<int32_t> cluster_embeddings(const std::vector<std::vector<float>>& rows, int32_t num_clusters,
                                        float threshold, size_t threads = 1);

}  // namespace local_speaker_diarization
