/*
 * Turns speech audio into unit-length voice vectors, for the speakers of a finished diarisation,
 * for an enrolment sample and for live audio piece by piece. All three go through
 * `compute_embedding`, which pads short audio until the extractor accepts it, and then
 * `l2_normalize`, so that a dot product of two vectors can serve as their cosine similarity. Times
 * in seconds become sample positions through `sample_index`. The live session keeps state between
 * calls, its centroids and one pending vector, so its labels depend on the order in which pieces
 * arrive.
 */
#include "local_speaker_diarization/speaker_embeddings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "core/wav_reader.h"
#include "local_speaker_diarization/vector_order.h"
#include "speaker_order/speaker_orderings.h"

namespace local_speaker_diarization {
namespace {

constexpr size_t kPaddingSeconds = 10;
// With one known speaker, a similarity of 0.72 or more is that speaker, 0.52 up to 0.72 gives no
// label, and below 0.52 the piece may be a new voice.
constexpr float kLiveAssign = 0.72F;
// With two known speakers the best must also lead by this much: 0.80 against 0.70 gives no label.
constexpr float kLiveMargin = 0.12F;
constexpr float kLiveKnown = 0.52F;
constexpr float kLiveConfirm = 0.8F;
// 1.5 s at 16 kHz.
constexpr size_t kLiveMinSamples = 24000;
// Compared with the mean square of the samples; it equals an RMS of about 0.003 of full scale.
constexpr float kLiveMinEnergy = 1e-5F;
// Caps the old centroid's weight, so a new piece keeps at least 1/13 of the average however long
// the session runs.
constexpr uint64_t kLiveWeightCap = 12;

class ModelExtractor final : public EmbeddingExtractor {
 public:
  explicit ModelExtractor(const SpeakerModels& models) : embedder_(models) {}
  bool ready(size_t samples) const override { return samples >= kMinEmbeddingSamples; }
  core::Result<std::vector<float>> compute(std::span<const float> samples) override {
    auto e = embedder_.embed(samples);
    // Replaces the embedder's own error with one fixed text.
    if (!e) return core::fail("Could not compute the local speaker embedding");
    return e;
  }

 private:
  Embedder embedder_;
};


// IEEE total order of doubles, as the comparisons of sorted timing use.


}  // namespace

std::unique_ptr<EmbeddingExtractor> model_extractor(const SpeakerModels& models) {
  return std::make_unique<ModelExtractor>(models);
}

core::Result<std::vector<float>> read_normalized_wav(const std::filesystem::path& path) {
  auto reader = TRY(core::WavReader::open(path));
  const auto& f = reader.format();
  // Nothing is resampled or mixed down here, so other formats are refused.
  if (f.channels != 1 || f.sample_rate != kEngineSampleRate || f.bits_per_sample != 16) {
    return core::fail("Speaker diarization requires normalized 16 kHz mono PCM16 audio");
  }
  std::vector<float> out;
  out.reserve(reader.total_samples());
  for (;;) {
    auto block = TRY(reader.read_i16(1 << 16));
    if (block.empty()) break;
    // Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (int16_t v : block) out.push_back(static_cast<float>(v) / 32768.0F);
  }
  return out;
}

size_t sample_index(double seconds) {
  const double v = std::round(seconds * kEngineSampleRate);
  // Written as a negation so that NaN also gives 0.
  if (!(v > 0)) return 0;
  // Casting a double that size_t cannot hold is undefined, so huge and infinite values saturate.
  if (v >= static_cast<double>(std::numeric_limits<size_t>::max())) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(v);
}

std::vector<float> mask_non_speech(std::span<const float> samples, const std::vector<local_vad::SpeechRange>& speech) {
  std::vector<float> out(samples.size(), 0.0F);
  for (const auto& r : speech) {
    const size_t a = sample_index(r.start);
    // Only the end needs clamping: a range starting past the audio then has a >= b and is skipped.
    const size_t b = std::min(samples.size(), sample_index(r.start + r.duration));
    if (a < b) std::copy(samples.begin() + static_cast<std::ptrdiff_t>(a), samples.begin() + static_cast<std::ptrdiff_t>(b), out.begin() + static_cast<std::ptrdiff_t>(a));
  }
  return out;
}

std::vector<float> l2_normalize(std::vector<float> v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  const double r = std::sqrt(s);
  // A zero, NaN or overflowing norm leaves the vector unscaled, so callers cannot count on unit
  // length in those cases.
  if (!v.empty() && s > 0 && std::isfinite(r)) {
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / r);
  }
  return v;
}

core::Result<std::vector<float>> compute_embedding(EmbeddingExtractor& extractor, std::span<const float> samples) {
  size_t fed = samples.size();
  // Only the count grows here; the buffer is allocated once the final length is known. If 16,000
  // samples are needed, 8,000 become 24,000 after one step.
  for (size_t pad = 0; !extractor.ready(fed) && pad < kPaddingSeconds; ++pad) fed += kEngineSampleRate;
  if (!extractor.ready(fed)) return core::fail("Speaker audio is too short to create a voiceprint");
  if (fed == samples.size()) return extractor.compute(samples);
  std::vector<float> padded(fed, 0.0F);
  std::copy(samples.begin(), samples.end(), padded.begin());
  return extractor.compute(padded);
}

std::vector<SpeakerEmbedding> embed_speakers(EmbeddingExtractor& extractor, const MaskedAudio& audio,
                                             const std::vector<SpeakerTurn>& turns, double min_seconds,
                                             double max_seconds) {
  std::map<std::string, double> speech;  // byte order of labels
  // Counts every turn of the label, overlapped ones included, so the reported seconds can exceed
  // the audio that was embedded.
  for (const auto& t : turns) speech[t.speaker] += t.end - t.start;
  std::vector<SpeakerEmbedding> out;
  const size_t capacity = sample_index(max_seconds);
  const size_t minimum = sample_index(min_seconds);
  for (const auto& [label, seconds] : speech) {
    std::vector<SpeakerTurn> clean;
    for (const auto& t : turns) {
      if (t.speaker != label) continue;
      // Strict comparisons: a turn that starts exactly when another ends does not overlap it.
      const bool overlapped = std::any_of(turns.begin(), turns.end(), [&](const SpeakerTurn& o) {
        return o.speaker != label && o.start < t.end && o.end > t.start;
      });
      if (!overlapped) clean.push_back(t);
    }
    // The loop below stops at `capacity`, so this order decides which turns are used.
    speaker_order::sort_turns_longest_first(clean);
    std::vector<float> collected;
    for (const SpeakerTurn& t : clean) {
      if (collected.size() >= capacity) break;
      // Drops 0.2 s at each end of a longer turn: 2.0 s yields 1.6 s, while a 1.4 s turn is used
      // whole.
      const double trim = t.end - t.start > 1.4 ? 0.2 : 0.0;
      const size_t a = sample_index(t.start + trim);
      const size_t b = std::min(audio.size(), sample_index(t.end - trim));
      if (a >= b) continue;
      const size_t take = std::min(b - a, capacity - collected.size());
      const size_t at = collected.size();
      collected.resize(at + take);
      // Masked samples arrive as zeros and still count towards `minimum` and `capacity`.
      audio.copy(a, std::span(collected).subspan(at));
    }
    if (collected.size() < minimum) continue;
    auto e = compute_embedding(extractor, collected);
    if (!e) continue;
    out.push_back({label, l2_normalize(std::move(*e)), seconds});
  }
  return out;
}

LiveSpeakerSession::LiveSpeakerSession(std::unique_ptr<EmbeddingExtractor> extractor) : extractor_(std::move(extractor)) {}

std::optional<std::string> LiveSpeakerSession::label(std::span<const float> piece) {
  if (piece.size() < kLiveMinSamples) return std::nullopt;
  float energy = 0.0F;
  for (float v : piece) energy += v * v;
  if (energy / static_cast<float>(piece.size()) < kLiveMinEnergy) return std::nullopt;
  auto computed = compute_embedding(*extractor_, piece);
  if (!computed) return std::nullopt;
  const std::vector<float> e = l2_normalize(std::move(*computed));
  auto name = [](size_t i) { return std::string(i == 0 ? "A" : "B"); };
  auto assign = [&](size_t i) {
    Speaker& s = speakers_[i];
    // After one piece w is 1 and the new centroid is the scaled midpoint; from twelve pieces on
    // the old centroid weighs 12/13.
    const auto w = static_cast<float>(std::min(s.count, kLiveWeightCap));
    std::vector<float> c(std::max(e.size(), s.centroid.size()), 0.0F);
    for (size_t k = 0; k < c.size(); ++k) {
      const float ek = k < e.size() ? e[k] : 0.0F;
      const float ck = k < s.centroid.size() ? s.centroid[k] : 0.0F;
      c[k] = (ek + ck * w) / (w + 1.0F);
    }
    s.centroid = l2_normalize(std::move(c));
    ++s.count;
    // A recognised speaker drops the waiting candidate, so the two pieces that found a speaker
    // have no labelled piece between them.
    pending_.reset();
    return name(i);
  };
  // Adds a speaker only when two candidate pieces agree. The first one is stored and gets no
  // label, so even "A" is named at its second matching piece at the earliest.
  auto candidate = [&]() -> std::optional<std::string> {
    if (!pending_) {
      pending_ = e;
      return std::nullopt;
    }
    if (dot_shorter(*pending_, e) >= kLiveConfirm) {
      // The newer vector becomes the centroid; the pending one served only as confirmation.
      speakers_.push_back({e, 1});
      pending_.reset();
      return name(speakers_.size() - 1);
    }
    // On disagreement the newer piece becomes the one to confirm.
    pending_ = e;
    return std::nullopt;
  };
  std::vector<std::pair<float, size_t>> scores;
  for (size_t i = 0; i < speakers_.size(); ++i) scores.emplace_back(dot_shorter(speakers_[i].centroid, e), i);
  // Best score first; the stable sort keeps "A" ahead of "B" on a tie.
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return total_less(b.first, a.first); });
  if (scores.size() >= 2) {
    if (scores[0].first >= kLiveAssign && scores[0].first - scores[1].first >= kLiveMargin) return assign(scores[0].second);
    // Returning here, before `candidate`, is what limits the session to two speakers.
    return std::nullopt;
  }
  if (scores.size() == 1) {
    if (scores[0].first >= kLiveAssign) return assign(scores[0].second);
    if (scores[0].first >= kLiveKnown) return std::nullopt;
  }
  return candidate();
}

core::Result<VoiceSampleEmbedding> embed_voice_samples(const std::filesystem::path& wav, const std::string& speaker,
                                                       const std::vector<SampleRange>& ranges,
                                                       const ExtractorFactory& make_extractor, const SpeechRanges& speech) {
  const auto samples = TRY(read_normalized_wav(wav));
  std::vector<float> collected;
  for (const auto& r : ranges) {
    if (!std::isfinite(r.start) || !(r.start < r.end) || r.start < 0 || !std::isfinite(r.end)) {
      return core::fail("Invalid voice sample range");
    }
    const size_t first = sample_index(r.start);
    const size_t last = sample_index(r.end);
    // Unlike the masking above, a range past the end is an error and is not clamped; so is one
    // that rounds to no samples.
    if (first >= last || last > samples.size()) return core::fail("A selected voice sample is outside the source audio");
    collected.insert(collected.end(), samples.begin() + static_cast<std::ptrdiff_t>(first),
                     samples.begin() + static_cast<std::ptrdiff_t>(last));
  }
  const double selected = static_cast<double>(collected.size()) / kEngineSampleRate;
  if (selected < 5.0 || selected > 30.0) return core::fail("Select between 5 and 30 seconds of speech");
  // Speech is measured on the joined excerpts, not on the source recording.
  const auto found = TRY(speech(collected));
  double speech_seconds = 0;
  for (const auto& r : found) speech_seconds += r.duration;
  // Both limits apply: 6 s selected needs 5 s of speech, 20 s selected needs 14 s.
  if (speech_seconds < 5.0 || speech_seconds < 0.7 * selected) {
    return core::fail("Selected excerpts need at least 5 seconds of clear speech; choose different excerpts");
  }
  // An empty factory yields a null extractor, which the next line reports like a failed one.
  auto extractor = make_extractor ? make_extractor() : core::Result<std::unique_ptr<EmbeddingExtractor>>(nullptr);
  if (!extractor || !*extractor) return core::fail(std::string(kSampleEmbedderUnavailable));
  auto e = TRY(compute_embedding(**extractor, collected));
  return VoiceSampleEmbedding{speaker, l2_normalize(std::move(e)), speech_seconds};
}

core::Result<LiveSpeakerSession> create_live_embedder(const ExtractorFactory& make_extractor) {
  auto extractor = make_extractor ? make_extractor() : core::Result<std::unique_ptr<EmbeddingExtractor>>(nullptr);
  if (!extractor || !*extractor) return core::fail(std::string(kLiveEmbeddingsUnavailable));
  return LiveSpeakerSession(std::move(*extractor));
}

std::optional<std::string> compute_live_embedding(LiveSpeakerSession& session, std::span<const float> piece) {
  return session.label(piece);
}

}  // namespace local_speaker_diarization
