// The offline diarizer: its parts, whole runs on generated models and spoken audio (stable bits
// for one seed on any thread count), and the same run with ONNX Runtime computing both models.
#include <cmath>

#include <gtest/gtest.h>

#include "local_speaker_diarization/speaker_engine.h"
#include "onnx_runner/tensor.h"
#include "speaker_audio_support.h"
#include "testing/speaker_models.h"

namespace {

namespace lsd = local_speaker_diarization;
namespace sm = vtest::speaker_models;

// The feature front end against the same steps written out plainly, with a direct transform:
// 25 ms frames every 10 ms, scaled to 16 bits, mean removed, pre-emphasis 0.97, window, the
// power of a 512-point transform, 80 triangular mel bins from 20 to 8000 Hz, log, and the mean
// of each bin over the frames removed.
std::vector<double> plain_features(const std::vector<float>& samples, size_t frames) {
  constexpr size_t len = 400, shift = 160, fft = 512, bins = lsd::kMelBins;
  const double pi = std::acos(-1.0);
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  std::vector<double> out(frames * bins);
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> x(len);
    double mean = 0;
    for (size_t i = 0; i < len; ++i) mean += x[i] = static_cast<double>(samples[f * shift + i]) * 32768.0;
    mean /= len;
    for (double& v : x) v -= mean;
    for (size_t i = len; i-- > 1;) x[i] -= 0.97 * x[i - 1];
    x[0] -= 0.97 * x[0];
    for (size_t i = 0; i < len; ++i) x[i] *= std::pow(0.5 - 0.5 * std::cos(2 * pi * static_cast<double>(i) / (len - 1)), 0.85);
    std::vector<double> power(fft / 2);
    for (size_t k = 0; k < fft / 2; ++k) {
      double re = 0, im = 0;
      for (size_t i = 0; i < len; ++i) {
        re += x[i] * std::cos(2 * pi * static_cast<double>(k * i % fft) / fft);
        im -= x[i] * std::sin(2 * pi * static_cast<double>(k * i % fft) / fft);
      }
      power[k] = re * re + im * im;
    }
    const double lo = mel(20), hi = mel(8000), delta = (hi - lo) / (bins + 1);
    for (size_t b = 0; b < bins; ++b) {
      const double left = lo + static_cast<double>(b) * delta, centre = left + delta, right = centre + delta;
      double energy = 0;
      for (size_t k = 0; k < fft / 2; ++k) {
        const double m = mel(static_cast<double>(k) * 16000.0 / fft);
        if (m > left && m < right) energy += (m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre)) * power[k];
      }
      out[f * bins + b] = std::log(std::max(energy, 1.1920928955078125e-07));
    }
  }
  for (size_t b = 0; b < bins; ++b) {
    double sum = 0;
    for (size_t f = 0; f < frames; ++f) sum += out[f * bins + b];
    for (size_t f = 0; f < frames; ++f) out[f * bins + b] -= sum / static_cast<double>(frames);
  }
  return out;
}

TEST(Diarizer, EmbeddingFeaturesAreTheLogMelPowersOfTheFrames) {
  // A tone that glides, a little noise, and a stretch of silence (the log's floor).
  std::vector<float> samples(8000);
  uint32_t x = 9;
  for (size_t i = 0; i < samples.size(); ++i) {
    x = x * 1664525U + 1013904223U;
    const double t = static_cast<double>(i) / 16000.0;
    const double tone = i < 6000 ? 0.3 * std::sin(2 * std::acos(-1.0) * (300 + 2000 * t) * t) : 0.0;
    samples[i] = static_cast<float>(tone + (i < 6000 ? 0.01 * (static_cast<double>(x >> 8) / 8388608.0 - 1.0) : 0.0));
  }
  size_t frames = 0;
  const auto ours = lsd::embedding_features(samples, &frames);
  ASSERT_EQ(frames, 1 + (samples.size() - 400) / 160);
  ASSERT_EQ(ours.size(), frames * lsd::kMelBins);
  const auto plain = plain_features(samples, frames);
  double worst = 0;
  for (size_t k = 0; k < ours.size(); ++k) worst = std::max(worst, std::abs(static_cast<double>(ours[k]) - plain[k]));
  EXPECT_LT(worst, 1e-4);
  size_t none = 0;
  (void)lsd::embedding_features(std::vector<float>(399, 0.1F), &none);
  EXPECT_EQ(none, 0u);
}

TEST(Diarizer, WindowsShiftBySecondsAndTheLastOneIsPadded) {
  EXPECT_EQ(lsd::window_starts(1, 0.1F), (std::vector<size_t>{0}));
  EXPECT_EQ(lsd::window_starts(160000, 0.1F), (std::vector<size_t>{0}));
  EXPECT_EQ(lsd::window_starts(160001, 0.1F), (std::vector<size_t>{0, 16000}));
  EXPECT_EQ(lsd::window_starts(192000, 0.1F), (std::vector<size_t>{0, 16000, 32000}));
  EXPECT_EQ(lsd::window_starts(192001, 0.1F).size(), 4U);
}

TEST(Diarizer, PowersetClassesDecodeToTheirSpeakers) {
  // One frame per class, each with its class the largest.
  std::vector<float> log_probs(7 * 7, -5.0F);
  for (size_t k = 0; k < 7; ++k) log_probs[k * 7 + k] = -0.1F;
  const auto speakers = lsd::powerset_to_speakers(log_probs, 7);
  EXPECT_EQ(speakers, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 0, 1, 1}));
}

TEST(Diarizer, ClustersFollowTheThresholdOrTheRequestedCount) {
  // Two voices: rows near e0 and rows near e1 (cosine 0 between them: distance 1.41 > 1.1).
  const std::vector<std::vector<float>> rows = {{1, 0.1F, 0}, {0, 1, 0.1F}, {1, 0, 0.05F}, {0.1F, 1, 0}, {0.9F, 0.1F, 0.1F}};
  EXPECT_EQ(lsd::cluster_embeddings(rows, -1, 1.1F), (std::vector<int32_t>{0, 1, 0, 1, 0}));
  EXPECT_EQ(lsd::cluster_embeddings(rows, 1, 1.1F), (std::vector<int32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(lsd::cluster_embeddings(rows, 5, 1.1F), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lsd::cluster_embeddings(rows, -1, 1.5F), (std::vector<int32_t>{0, 0, 0, 0, 0}));
  EXPECT_TRUE(lsd::cluster_embeddings({}, -1, 1.1F).empty());
  EXPECT_EQ(lsd::cluster_embeddings({{1, 0}}, -1, 1.1F), (std::vector<int32_t>{0}));
  // Complete linkage: a chain whose ends are far apart is not one cluster.
  const float c = std::cos(0.6F), s = std::sin(0.6F), c2 = std::cos(1.2F), s2 = std::sin(1.2F);
  const auto chain = lsd::cluster_embeddings({{1, 0}, {c, s}, {c2, s2}}, -1, 1.1F);
  EXPECT_NE(chain[0], chain[2]);
}

// Hundreds of rows of four voices in shuffled order, some rows shorter than others (their common
// part is compared): each voice is one cluster on any thread count, and the count cut gives the
// same labels as the threshold cut.
TEST(Diarizer, ManyRowsClusterByVoiceOnAnyThreadCount) {
  constexpr size_t kVoices = 4, kRows = 303, kDim = 48;
  uint32_t x = 99;
  auto noise = [&x] {
    x = x * 1664525U + 1013904223U;
    return static_cast<float>(x >> 8) / 8388608.0F - 1.0F;
  };
  std::vector<std::vector<float>> rows;
  std::vector<size_t> voice_of;
  for (size_t r = 0; r < kRows; ++r) {
    x = x * 1664525U + 1013904223U;
    const size_t voice = (x >> 16) % kVoices;
    std::vector<float> row(r % 7 == 3 ? kDim - 5 : kDim);
    for (size_t k = 0; k < row.size(); ++k) row[k] = 0.08F * noise() + (k % kVoices == voice ? 1.0F : 0.0F);
    rows.push_back(std::move(row));
    voice_of.push_back(voice);
  }
  // Labels in order of first appearance.
  std::vector<int32_t> expected(kRows);
  std::vector<int32_t> label_of_voice(kVoices, -1);
  int32_t next = 0;
  for (size_t r = 0; r < kRows; ++r) {
    if (label_of_voice[voice_of[r]] < 0) label_of_voice[voice_of[r]] = next++;
    expected[r] = label_of_voice[voice_of[r]];
  }
  for (const size_t threads : {1, 2, 5, 8}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(lsd::cluster_embeddings(rows, -1, 1.1F, threads), expected);
    EXPECT_EQ(lsd::cluster_embeddings(rows, kVoices, 1.1F, threads), expected);
  }
}

class DiarizerOnSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    if (speaker_test::two_voice_conversation().empty()) GTEST_SKIP() << "espeak-ng or ffmpeg could not make the audio";
    models = speaker_test::generated_models(11);
    ASSERT_TRUE(models->models.segmentation);
  }
  lsd::DiarizerResult run(int32_t threads, int32_t clusters = -1) {
    const lsd::MaskedAudio audio(speaker_test::two_voice_conversation());
    lsd::DiarizerConfig config;
    config.threads = threads;
    config.num_clusters = clusters;
    auto r = lsd::run_diarizer(models->models, audio, config, nullptr, {});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : lsd::DiarizerResult{};
  }
  std::unique_ptr<speaker_test::GeneratedModels> models;
};

TEST_F(DiarizerOnSpeech, TheSameAudioGivesTheSameBitsOnAnyThreadCount) {
  const auto one = run(1);
  EXPECT_EQ(run(3), one);
  const double duration = static_cast<double>(speaker_test::two_voice_conversation().size()) / 16000.0;
  for (const auto& s : one.segments) {
    EXPECT_LT(s.start, s.end);
    EXPECT_GE(s.end - s.start, 0.3F);
    EXPECT_LE(static_cast<double>(s.start), duration + 1.0);
    EXPECT_GE(s.speaker, 0);
    EXPECT_LT(s.speaker, one.num_speakers);
  }
}

TEST_F(DiarizerOnSpeech, ProgressCountsEveryEmbeddingUpToTheTotalAndCancelStopsTheRun) {
  const lsd::MaskedAudio audio(speaker_test::two_voice_conversation());
  std::vector<std::pair<int32_t, int32_t>> seen;
  auto r = lsd::run_diarizer(models->models, audio, {}, nullptr, [&](int32_t p, int32_t t) { seen.emplace_back(p, t); });
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(seen.empty());
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].first, static_cast<int32_t>(k + 1));
    EXPECT_EQ(seen[k].second, seen.back().second);
  }
  EXPECT_EQ(seen.back().first, seen.back().second);
  std::atomic<bool> cancel{true};
  auto stopped = lsd::run_diarizer(models->models, audio, {}, &cancel, {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Speaker diarization was cancelled");
}

// Both models computed by ONNX Runtime, one call each, through the diarizer's backend seam.
class ReferenceBackend final : public lsd::InferenceBackend {
 public:
  explicit ReferenceBackend(sm::Oracle& oracle) : oracle_(oracle) {}
  core::Result<std::vector<float>> segment(std::vector<float> window) override {
    const auto n = static_cast<int64_t>(window.size());
    auto out = TRY(oracle_.run(0, {{"x", onnx_runner::Tensor::floats({1, 1, n}, std::move(window))}}));
    return std::vector<float>(out[0].float_data().begin(), out[0].float_data().end());
  }
  core::Result<std::vector<float>> embed(std::vector<float> features, size_t frames) override {
    auto out = TRY(oracle_.run(1, {{"x", onnx_runner::Tensor::floats({1, static_cast<int64_t>(frames), 80}, std::move(features))}}));
    return std::vector<float>(out[0].float_data().begin(), out[0].float_data().end());
  }

 private:
  sm::Oracle& oracle_;
};

TEST_F(DiarizerOnSpeech, TheWholeRunMatchesTheSameRunOnTheReferenceRuntime) {
  if (auto why = sm::oracle_unavailable()) GTEST_SKIP() << *why;
  auto oracle = sm::Oracle::start({models->files.segmentation, models->files.embedding});
  ASSERT_TRUE(oracle) << oracle.error().message;
  const lsd::MaskedAudio audio(speaker_test::two_voice_conversation());
  auto reference = lsd::run_diarizer_with([&] { return std::make_unique<ReferenceBackend>(**oracle); }, audio, {}, nullptr, {});
  ASSERT_TRUE(reference) << reference.error().message;
  const auto ours = run(1);
  EXPECT_EQ(ours.num_speakers, reference->num_speakers);
  // Who speaks, every 10 ms, agrees almost everywhere (a frame whose classes nearly tie may flip).
  const double duration = static_cast<double>(speaker_test::two_voice_conversation().size()) / 16000.0;
  auto speaker_at = [](const lsd::DiarizerResult& r, double t) {
    int32_t mask = 0;
    for (const auto& s : r.segments) {
      if (static_cast<double>(s.start) <= t && t < static_cast<double>(s.end)) mask |= 1 << s.speaker;
    }
    return mask;
  };
  size_t same = 0, total = 0;
  for (double t = 0; t < duration; t += 0.01, ++total) same += speaker_at(ours, t) == speaker_at(*reference, t) ? 1 : 0;
  EXPECT_GE(static_cast<double>(same) / static_cast<double>(total), 0.98) << same << " of " << total;
}

}  // namespace
