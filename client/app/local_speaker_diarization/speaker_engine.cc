// The speaker models on the ONNX runner: loading, the masked audio view, the feature front end and
// the embedder.
#include "local_speaker_diarization/speaker_engine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/fs.h"
#include "onnx_runner/model.h"

namespace local_speaker_diarization {
namespace {

// Model files are a few tens of MB; anything far larger is not one of ours.
constexpr uint64_t kMaxModelBytes = uint64_t{512} << 20;

// Lets later code feed one float input named "x" and read output 0 without looking them up. Only
// ranks are compared, not sizes; the output's element type and size are checked after each run.
core::Status check_io(const onnx_runner::Model& model, std::string_view what, std::string_view input, size_t in_rank,
                      size_t out_rank) {
  if (model.inputs().size() != 1 || model.inputs()[0].name != input || model.inputs()[0].type != onnx_runner::ElementType::Float ||
      model.inputs()[0].shape.size() != in_rank || model.outputs().size() != 1 || model.outputs()[0].shape.size() != out_rank) {
    return core::fail(fmt::format("the {} model does not have the expected inputs and outputs", what));
  }
  return {};
}

}  // namespace

core::Result<SpeakerModels> SpeakerModels::from_bytes(std::span<const uint8_t> segmentation_bytes,
                                                      std::span<const uint8_t> embedding_bytes) {
  SpeakerModels models;
  models.segmentation = TRY(onnx_runner::Model::load(segmentation_bytes));
  models.embedding = TRY(onnx_runner::Model::load(embedding_bytes));
  // Segmentation takes {1, 1, samples} and gives {1, frames, classes}; the embedding model takes
  // {1, frames, mel bins} and gives {1, dimension}.
  TRY(check_io(*models.segmentation, "speaker segmentation", "x", 3, 3));
  TRY(check_io(*models.embedding, "speaker embedding", "x", 3, 2));
  return models;
}

core::Result<SpeakerModels> SpeakerModels::load(const std::filesystem::path& segmentation_path,
                                                const std::filesystem::path& embedding_path) {
  // A NUL byte would cut the path short at open and name another file.
  for (const auto* path : {&segmentation_path, &embedding_path}) {
    if (path->native().find('\0') != std::string::npos) return core::fail("Speaker diarization model path is not valid");
  }
  // Both files are read in full before either is parsed, so an unreadable embedding file is
  // reported ahead of a malformed segmentation model.
  const std::string seg = TRY(core::fs::read_file(segmentation_path, kMaxModelBytes));
  const std::string emb = TRY(core::fs::read_file(embedding_path, kMaxModelBytes));
  return from_bytes(std::span(reinterpret_cast<const uint8_t*>(seg.data()), seg.size()),
                    std::span(reinterpret_cast<const uint8_t*>(emb.data()), emb.size()));
}

// Leaves `segmentation` unset. That is enough for an `Embedder`, which uses only `embedding`;
// `RunnerBackend` needs both models.
core::Result<SpeakerModels> SpeakerModels::load_embedding(const std::filesystem::path& embedding_path) {
  if (embedding_path.native().find('\0') != std::string::npos) return core::fail("Speaker diarization model path is not valid");
  const std::string emb = TRY(core::fs::read_file(embedding_path, kMaxModelBytes));
  SpeakerModels models;
  models.embedding = TRY(onnx_runner::Model::load(std::span(reinterpret_cast<const uint8_t*>(emb.data()), emb.size())));
  TRY(check_io(*models.embedding, "speaker embedding", "x", 3, 2));
  return models;
}

// ---- masked audio ----

MaskedAudio::MaskedAudio(std::span<const float> samples) : samples_(samples) {}

// Reduces the speech ranges to sorted, disjoint, half-open sample intervals; the binary search in
// `copy` relies on that. The samples are only viewed, so the caller's buffer must outlive this
// object.
MaskedAudio::MaskedAudio(std::span<const float> samples, const std::vector<local_vad::SpeechRange>& speech)
    : samples_(samples), masked_(true) {
  // The same sample bounds as mask_non_speech: round half away from zero, negative to 0.
  auto index = [&](double seconds) {
    const double v = std::round(seconds * kEngineSampleRate);
    return v <= 0 ? size_t{0} : std::min(samples.size(), static_cast<size_t>(v));
  };
  for (const auto& r : speech) {
    const size_t a = index(r.start);
    const size_t b = std::min(samples.size(), index(r.start + r.duration));
    if (a < b) ranges_.emplace_back(a, b);
  }
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& r : ranges_) {
    // Touching intervals join as well: [0, 100) and [100, 200) become [0, 200).
    if (!merged.empty() && r.first <= merged.back().second) {
      // The maximum matters when a range lies inside the previous one, which must not be
      // shortened.
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges_ = std::move(merged);
}

// Gives the same values as reading from a fully masked copy of the audio, without ever building
// that copy.
void MaskedAudio::copy(size_t begin, std::span<float> out) const {
  // Zeros first: gaps between ranges and positions past the end of the audio are then never
  // written again.
  std::fill(out.begin(), out.end(), 0.0F);
  const size_t end = begin + out.size();
  if (!masked_) {
    if (begin < samples_.size()) {
      const size_t n = std::min(end, samples_.size()) - begin;
      std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(begin), n, out.begin());
    }
    return;
  }
  // Finds the first interval that starts after `begin`. Since intervals are disjoint, only the one
  // before it can still cover `begin`. With [100, 200) and [300, 400) and a begin of 150, the
  // search lands on the second and the step back reaches the first.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair{begin, std::numeric_limits<size_t>::max()});
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const size_t a = std::max(begin, it->first);
    // If the interval stepped back to ends before `begin`, a >= b and nothing is copied.
    const size_t b = std::min(end, it->second);
    if (a < b) std::copy(samples_.begin() + static_cast<std::ptrdiff_t>(a), samples_.begin() + static_cast<std::ptrdiff_t>(b), out.begin() + static_cast<std::ptrdiff_t>(a - begin));
  }
}

// ---- features ----

namespace {

constexpr size_t kFrameLength = 400;  // 25 ms
constexpr size_t kFrameShift = 160;   // 10 ms
constexpr size_t kFftSize = 512;
constexpr double kPreemphasis = 0.97;
constexpr double kLowHz = 20.0;
// Half of the 16 kHz sample rate, the highest frequency the samples can carry.
constexpr double kHighHz = 8000.0;

// Mel scale with natural logarithm: 0 Hz gives 0 and 1000 Hz gives about 1000.
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// The 512-point spectrum of a real frame comes from one 256-point complex transform of its even
// and odd samples (a real input needs only half the work), in split real and imaginary arrays.
constexpr size_t kHalfFft = kFftSize / 2;

// Tables for the feature front end, filled by the constructor and only read afterwards.
// `power_spectrum` keeps its scratch space on the stack, so one const instance can serve several
// callers.
struct MelBank {
  std::vector<double> window;
  std::vector<std::vector<std::pair<size_t, double>>> bins;  // per mel bin: (fft bin, weight)
  std::vector<double> half_cos, half_sin;                     // e^(-2 pi i k / 256), k < 128
  std::vector<double> full_cos, full_sin;                     // e^(-2 pi i k / 512), k < 256
  std::vector<uint16_t> reversed;                             // bit reversal of 8 bits

  MelBank() {
    window.resize(kFrameLength);
    for (size_t i = 0; i < kFrameLength; ++i) {
      // A Hann window raised to the power 0.85: zero at both ends and close to 1 in the middle.
      window[i] = std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFrameLength - 1)), 0.85);
    }
    const double lo = mel(kLowHz);
    const double hi = mel(kHighHz);
    // The triangles need two more edge points than there are bins, hence kMelBins + 1 steps. Each
    // centre is the left edge of the next triangle, so neighbours overlap by half.
    const double delta = (hi - lo) / static_cast<double>(kMelBins + 1);
    bins.resize(kMelBins);
    for (size_t b = 0; b < kMelBins; ++b) {
      const double left = lo + static_cast<double>(b) * delta;
      const double centre = left + delta;
      const double right = centre + delta;
      // Bin 256 lies at 8000 Hz, the right edge of the last triangle, where the weight is 0;
      // leaving it out loses nothing.
      for (size_t i = 0; i < kFftSize / 2; ++i) {
        // Bins are 31.25 Hz apart, so bin 32 is 1000 Hz.
        const double m = mel(static_cast<double>(i) * kEngineSampleRate / static_cast<double>(kFftSize));
        // The weight rises to 1 at the centre and falls again, linearly in mel rather than in Hz.
        // Only bins with a weight above 0 are stored.
        if (m > left && m < right) bins[b].emplace_back(i, m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
      }
    }
    for (size_t k = 0; k < kHalfFft / 2; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / kHalfFft;
      half_cos.push_back(std::cos(angle));
      half_sin.push_back(std::sin(angle));
    }
    for (size_t k = 0; k < kHalfFft; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / kFftSize;
      full_cos.push_back(std::cos(angle));
      full_sin.push_back(std::sin(angle));
    }
    reversed.resize(kHalfFft);
    for (size_t i = 0; i < kHalfFft; ++i) {
      size_t r = 0;
      // Mirrors the eight bits of i: 1 becomes 128 and 3 becomes 192.
      for (size_t bit = 1, rb = kHalfFft >> 1; bit < kHalfFft; bit <<= 1, rb >>= 1) r |= (i & bit) != 0 ? rb : 0;
      reversed[i] = static_cast<uint16_t>(r);
    }
  }

  // The power |X[k]|^2 of the 512-point transform of `x` (zero past `length`), k < 256.
  void power_spectrum(const double* x, size_t length, double* power) const {
    double re[kHalfFft], im[kHalfFft];
    for (size_t i = 0; i < kHalfFft; ++i) {
      // Loading in bit-reversed order lets the butterflies below work in place. Even samples go to
      // the real part and odd ones to the imaginary part; a 400-sample frame is zero from there up
      // to 512.
      const size_t r = reversed[i];
      re[i] = 2 * r < length ? x[2 * r] : 0.0;
      im[i] = 2 * r + 1 < length ? x[2 * r + 1] : 0.0;
    }
    // Eight passes, with len from 2 to 256. `step` picks the twiddles from the one table: len 2
    // uses only entry 0, len 256 uses all 128.
    for (size_t len = 2; len <= kHalfFft; len <<= 1) {
      const size_t half = len / 2;
      const size_t step = kHalfFft / len;
      for (size_t i = 0; i < kHalfFft; i += len) {
        for (size_t k = 0; k < half; ++k) {
          const double wr = half_cos[k * step], wi = half_sin[k * step];
          const size_t p = i + k, q = p + half;
          const double vr = re[q] * wr - im[q] * wi;
          const double vi = re[q] * wi + im[q] * wr;
          // The q half is written first because it needs re[p] and im[p] before they are updated.
          re[q] = re[p] - vr;
          im[q] = im[p] - vi;
          re[p] += vr;
          im[p] += vi;
        }
      }
    }
    // X[k] = E[k] + W^k O[k], with E and O the transforms of the even and odd samples taken
    // back out of Z: E = (Z[k] + conj Z[-k]) / 2, O = (Z[k] - conj Z[-k]) / 2i.
    for (size_t k = 0; k < kHalfFft; ++k) {
      // Index of the mirrored bin; the modulo maps k = 0 to itself instead of to 256, which is
      // past the arrays.
      const size_t m = (kHalfFft - k) % kHalfFft;
      const double er = 0.5 * (re[k] + re[m]), ei = 0.5 * (im[k] - im[m]);
      const double orr = 0.5 * (im[k] + im[m]), oi = -0.5 * (re[k] - re[m]);
      const double xr = er + full_cos[k] * orr - full_sin[k] * oi;
      const double xi = ei + full_cos[k] * oi + full_sin[k] * orr;
      power[k] = xr * xr + xi * xi;
    }
  }
};

const MelBank& mel_bank() {
  // Built on the first call; C++ guarantees that concurrent first calls initialise it once.
  static const MelBank bank;
  return bank;
}

}  // namespace

// Returns `frames` rows of kMelBins log energies, row after row. The final mean subtraction spans
// the whole input, so the features of an excerpt differ from the same rows of a longer input.
std::vector<float> embedding_features(std::span<const float> samples, size_t* frames) {
  // Counts whole frames only: 400 samples give 1, 560 give 2 and 16,000 give 98; leftover samples
  // at the end are ignored.
  const size_t n = samples.size() < kFrameLength ? 0 : 1 + (samples.size() - kFrameLength) / kFrameShift;
  *frames = n;
  std::vector<float> out(n * kMelBins);
  const MelBank& bank = mel_bank();
  std::vector<double> frame(kFrameLength);
  std::vector<double> power(kHalfFft);
  for (size_t f = 0; f < n; ++f) {
    const float* s = samples.data() + f * kFrameShift;
    double mean = 0;
    for (size_t i = 0; i < kFrameLength; ++i) {
      // Back to the 16-bit sample scale. The energy floor below is absolute, so it depends on this
      // scale.
      frame[i] = static_cast<double>(s[i]) * 32768.0;
      mean += frame[i];
    }
    mean /= kFrameLength;
    // Removes the frame's constant offset before the filter and the window.
    for (double& v : frame) v -= mean;
    // Runs backwards so that frame[i - 1] is still unfiltered when it is used.
    for (size_t i = kFrameLength; i-- > 1;) frame[i] -= kPreemphasis * frame[i - 1];
    // The first sample has no predecessor and stands in for it, which leaves 0.03 of its value.
    frame[0] -= kPreemphasis * frame[0];
    for (size_t i = 0; i < kFrameLength; ++i) frame[i] *= bank.window[i];
    bank.power_spectrum(frame.data(), kFrameLength, power.data());
    for (size_t b = 0; b < kMelBins; ++b) {
      double energy = 0;
      for (const auto& [i, w] : bank.bins[b]) energy += w * power[i];
      // The floor keeps the logarithm finite for silence, at about -15.9.
      out[f * kMelBins + b] = static_cast<float>(std::log(std::max(energy, static_cast<double>(std::numeric_limits<float>::epsilon()))));
    }
  }
  // Subtracts each mel bin's mean over time. A constant gain adds the same amount to every log
  // energy above the floor, so it cancels here.
  for (size_t b = 0; b < kMelBins && n > 0; ++b) {
    double sum = 0;
    for (size_t f = 0; f < n; ++f) sum += static_cast<double>(out[f * kMelBins + b]);
    const auto mean = static_cast<float>(sum / static_cast<double>(n));
    for (size_t f = 0; f < n; ++f) out[f * kMelBins + b] -= mean;
  }
  return out;
}

// ---- embedder ----

Embedder::Embedder(const SpeakerModels& models)
    : session_(std::make_unique<onnx_runner::Session>(models.embedding)) {
  const auto& shape = models.embedding->outputs()[0].shape;
  // A dimension the model does not fix leaves 0, and the first result then sets it in
  // `embed_features`.
  dimension_ = shape.size() == 2 && shape[1] > 0 ? static_cast<size_t>(shape[1]) : 0;
}
Embedder::~Embedder() = default;
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;

core::Result<std::vector<float>> Embedder::embed(std::span<const float> samples) {
  size_t frames = 0;
  auto features = embedding_features(samples, &frames);
  // Happens below 400 samples, less than one frame.
  if (frames == 0) return core::fail("Speaker audio is too short to create a voiceprint");
  return embed_features(std::move(features), frames);
}

// Expects frames * kMelBins values in the layout `embedding_features` returns. `RunnerBackend`
// calls it directly with features already computed.
core::Result<std::vector<float>> Embedder::embed_features(std::vector<float> features, size_t frames) {
  const onnx_runner::Tensor x =
      onnx_runner::Tensor::floats({1, static_cast<int64_t>(frames), static_cast<int64_t>(kMelBins)}, std::move(features));
  // Holds only a pointer, so `x` must stay alive until the run returns.
  const onnx_runner::NamedTensor input{"x", &x};
  auto outputs = TRY(session_->run(std::span(&input, 1)));
  const auto values = outputs[0].float_data();
  if (outputs[0].type() != onnx_runner::ElementType::Float || values.empty()) {
    return core::fail("Could not compute the local speaker embedding");
  }
  if (dimension_ == 0) dimension_ = values.size();
  // Holds every vector of this embedder to one length, so they can be compared with each other.
  if (values.size() != dimension_) return core::fail("Could not compute the local speaker embedding");
  return std::vector<float>(values.begin(), values.end());
}

namespace {

// Runs both networks for the diarizer, each in its own session. It turns the runner's output
// tensors into plain vectors that no longer depend on them.
class RunnerBackend final : public InferenceBackend {
 public:
  explicit RunnerBackend(const SpeakerModels& models)
      : segmentation_(std::make_unique<onnx_runner::Session>(models.segmentation)), embedder_(models) {}

  core::Result<std::vector<float>> segment(std::vector<float> window) override {
    // Read before `window` is moved into the tensor.
    const auto n = static_cast<int64_t>(window.size());
    const onnx_runner::Tensor x = onnx_runner::Tensor::floats({1, 1, n}, std::move(window));
    const onnx_runner::NamedTensor input{"x", &x};
    auto out = TRY(segmentation_->run(std::span(&input, 1)));
    const auto& y = out[0];
    // The result is returned as a flat vector without its shape, so the exact frame and class
    // counts are enforced here.
    if (y.type() != onnx_runner::ElementType::Float ||
        y.shape() != std::vector<int64_t>{1, static_cast<int64_t>(kWindowFrames), static_cast<int64_t>(kPowersetClasses)}) {
      return core::fail("the speaker segmentation model gave an output of an unexpected shape");
    }
    return std::vector<float>(y.float_data().begin(), y.float_data().end());
  }
  core::Result<std::vector<float>> embed(std::vector<float> features, size_t frames) override {
    // The diarizer segments every window before the first embedding: the segmentation session's
    // kept buffers would only sit beside the embedding network's.
    if (!embedding_started_) segmentation_->free_spare_buffers();
    // Later embeddings skip the release above.
    embedding_started_ = true;
    return embedder_.embed_features(std::move(features), frames);
  }

 private:
  std::unique_ptr<onnx_runner::Session> segmentation_;
  Embedder embedder_;
  bool embedding_started_ = false;
};

}  // namespace

// The factory holds its own copy of `models`, so it can outlive the argument. Each call builds a
// backend with new sessions, and backends share no session state.
BackendFactory runner_backends(const SpeakerModels& models) {
  return [models] { return std::unique_ptr<InferenceBackend>(new RunnerBackend(models)); };
}

}  // namespace local_speaker_diarization
