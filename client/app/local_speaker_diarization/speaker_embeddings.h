#pragma once
// Speaker embeddings: reading the normalised audio, the speech prefilter, one embedding with
// silence padding, per-speaker embeddings from clean long turns ("clean-long-turns-v1") and the
// live two-speaker labeller.
//
// An `EmbeddingExtractor` is the model behind them (the ONNX embedder in the program, a stand-in
// in tests). It is used by one thread at a time; a `LiveSpeakerSession` likewise, changed in place
// by every call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "local_speaker_diarization/diarization_records.h"
#include "local_speaker_diarization/speaker_engine.h"
#include "local_vad/local_vad.h"

namespace local_speaker_diarization {

class EmbeddingExtractor {
 public:
  virtual ~EmbeddingExtractor() = default;
  // Whether a stream fed `samples` samples can give an embedding.
  virtual bool ready(size_t samples) const = 0;
  // The embedding of the samples, not unit-scaled; an error text when there is none.
  virtual core::Result<std::vector<float>> compute(std::span<const float> samples) = 0;
};

// The ONNX embedder as an extractor: ready from one second of audio.
std::unique_ptr<EmbeddingExtractor> model_extractor(const SpeakerModels& models);

// Makes the extractor of one use when it is needed; a failure is told with the use's own text.
using ExtractorFactory = std::function<core::Result<std::unique_ptr<EmbeddingExtractor>>()>;
inline constexpr std::string_view kLiveEmbeddingsUnavailable = "Speaker embeddings unavailable";
inline constexpr std::string_view kSampleEmbedderUnavailable = "Could not initialize the local speaker embedding model";

// Samples of a 1-channel, 16 kHz, 16-bit WAV file as floats (each divided by 32,768).
core::Result<std::vector<float>> read_normalized_wav(const std::filesystem::path& path);

// Zeros outside the speech ranges; the same length.
std::vector<float> mask_non_speech(std::span<const float> samples, const std::vector<local_vad::SpeechRange>& speech);

// Divided by its Euclidean norm when that is above 0 and finite; otherwise as it is.
std::vector<float> l2_normalize(std::vector<float> v);

// Seconds to a sample index: round half away from zero, negative to 0.
size_t sample_index(double seconds);

// One embedding: the samples, then up to 10 s of silence a second at a time until the extractor
// is ready.
core::Result<std::vector<float>> compute_embedding(EmbeddingExtractor& extractor, std::span<const float> samples);

// One unit-scaled embedding per label with at least `min_seconds` of clean turn audio, at most
// `max_seconds` of it taken from the longest clean turns; labels in byte order. Never fails: a
// label without enough audio or whose embedding fails is left out.
std::vector<SpeakerEmbedding> embed_speakers(EmbeddingExtractor& extractor, const MaskedAudio& audio,
                                             const std::vector<SpeakerTurn>& turns, double min_seconds,
                                             double max_seconds);

// The live labeller: at most two speakers, "A" and "B".
class LiveSpeakerSession {
 public:
  explicit LiveSpeakerSession(std::unique_ptr<EmbeddingExtractor> extractor);
  // The label of one piece of live audio, or nothing.
  std::optional<std::string> label(std::span<const float> piece);

  struct Speaker {
    std::vector<float> centroid;
    uint64_t count = 0;
  };
  const std::vector<Speaker>& speakers() const { return speakers_; }
  bool has_pending() const { return pending_.has_value(); }

 private:
  std::unique_ptr<EmbeddingExtractor> extractor_;
  std::vector<Speaker> speakers_;
  std::optional<std::vector<float>> pending_;
};

// An enrolment sample: the chosen ranges of the recording's normalised audio (start and end
// seconds, in order; overlaps count twice), checked for 5 to 30 s and enough clear speech, as one
// unit-scaled embedding.
struct VoiceSampleEmbedding {
  std::string speaker;
  std::vector<float> embedding;
  double speech_seconds = 0;
};
struct SampleRange {
  double start = 0;
  double end = 0;
};
using SpeechRanges = std::function<core::Result<std::vector<local_vad::SpeechRange>>(std::span<const float>)>;
// The extractor is made only once the selection passed its checks.
core::Result<VoiceSampleEmbedding> embed_voice_samples(const std::filesystem::path& wav, const std::string& speaker,
                                                       const std::vector<SampleRange>& ranges,
                                                       const ExtractorFactory& make_extractor, const SpeechRanges& speech);

core::Result<LiveSpeakerSession> create_live_embedder(const ExtractorFactory& make_extractor);
std::optional<std::string> compute_live_embedding(LiveSpeakerSession& session, std::span<const float> piece);

}  // namespace local_speaker_diarization
