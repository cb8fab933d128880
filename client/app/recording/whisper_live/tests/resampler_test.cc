/*
 * Checks the resampler from 48 kHz to 16 kHz with generated tones: how many samples come out and
 * when, that block sizes leave no trace, what the filter passes and stops, and how much input it
 * holds on to. Most tests feed audio without a flush and then flush with an empty block to get the
 * tail.
 */
#include "recording/whisper_live/resampler.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace recording::whisper_live {
namespace {

// The phase starts at zero on each call. The amplitude of 0.5 gives an RMS of about 0.354.
std::vector<float> sine(size_t n, double hz, double rate = 48000) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
  return v;
}

TEST(Resampler, OutputWaitsForLookAheadAndFlushCompletesTheCount) {
  struct Case {
    size_t input;
    size_t before_flush;
    size_t total_after_flush;
  };
  // Output n needs input sample 3n + 48, so 48 samples give nothing before the flush. The flush
  // completes ceil(input / 3): 4801 gives 1601, and a single sample gives 1.
  for (const Case c : {Case{4800, 1584, 1600}, Case{4801, 1585, 1601}, Case{48, 0, 16}, Case{1, 0, 1}}) {
    Resampler r(48000, 16000);
    const auto out = r.process(sine(c.input, 440), false);
    EXPECT_EQ(out.size(), c.before_flush) << c.input;
    const auto rest = r.process({}, true);
    EXPECT_EQ(out.size() + rest.size(), c.total_after_flush) << c.input;
  }
}

TEST(Resampler, BlockSeamsDoNotChangeTheOutput) {
  const auto audio = sine(48000, 1000);
  Resampler whole(48000, 16000);
  auto expected = whole.process(audio, false);
  auto tail = whole.process({}, true);
  expected.insert(expected.end(), tail.begin(), tail.end());

  // Steps such as 1, 7 and 512 are not multiples of 3, so seams fall between output positions.
  // Equality is exact because the same taps meet the same samples in the same order.
  for (size_t step : {1u, 7u, 512u, 4800u, 4801u}) {
    Resampler pieces(48000, 16000);
    std::vector<float> got;
    for (size_t at = 0; at < audio.size(); at += step) {
      const size_t n = std::min(step, audio.size() - at);
      auto out = pieces.process(std::span<const float>(audio).subspan(at, n), false);
      got.insert(got.end(), out.begin(), out.end());
    }
    auto rest = pieces.process({}, true);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), expected.size()) << step;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "step " << step << " sample " << i;
  }
}

TEST(Resampler, PassesSpeechBandKeepsDcAndRejectsAboveTheCutoff) {
  // A constant level away from the edges comes out unchanged (every phase sums to 1).
  Resampler dc(48000, 16000);
  auto out = dc.process(std::vector<float>(9600, 0.25f), false);
  // The first 16 outputs reach back before sample 0 and sum fewer taps, so the check starts well
  // after them.
  for (size_t i = 100; i < out.size(); ++i) ASSERT_NEAR(out[i], 0.25f, 1e-5) << i;

  auto rms = [](const std::vector<float>& v, size_t from) {
    double s = 0;
    for (size_t i = from; i < v.size(); ++i) s += static_cast<double>(v[i]) * static_cast<double>(v[i]);
    return std::sqrt(s / static_cast<double>(v.size() - from));
  };
  Resampler pass(48000, 16000);
  EXPECT_NEAR(rms(pass.process(sine(48000, 1000), false), 200), 0.5 / std::sqrt(2.0), 0.01);
  // 12 kHz folds onto 4 kHz if not filtered.
  Resampler stop(48000, 16000);
  // Unfiltered, the tone would keep an RMS near 0.354, about 70 times this limit.
  EXPECT_LT(rms(stop.process(sine(48000, 12000), false), 200), 0.005);
}

TEST(Resampler, KeepsOnlyAShortHistory) {
  Resampler r(48000, 16000);
  for (int i = 0; i < 600; ++i) r.process(sine(4800, 300), false);  // one minute
  EXPECT_LE(r.history_size(), 48u + 48u + 3u);
  // The last 16 outputs still wait for look-ahead, as nothing was flushed.
  EXPECT_EQ(r.produced(), 600u * 1600u - 16u);
}

TEST(ResamplerDeathTest, ZeroRateIsAProgrammingError) {
  EXPECT_DEATH(Resampler(0, 16000), "assertion failed: input_rate > 0 && output_rate > 0");
  EXPECT_DEATH(Resampler(48000, 0), "assertion failed: input_rate > 0 && output_rate > 0");
}

}  // namespace
}  // namespace recording::whisper_live
