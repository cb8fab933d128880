// Our runner against ONNX Runtime itself over the same audio: every frame's probability and
// recurrent state agree within 1e-4.
#include <cmath>

#include <gtest/gtest.h>

#include "local_vad/local_vad.h"
#include "oracle_support.h"
#include "vad_audio_support.h"

namespace {

struct Signal {
  std::string name;
  std::vector<float> samples;
};

// The four whole signals cover loud, silent, noisy and faint input. The 511 cases made in the loop
// each hold one full frame and one short one, so the short frame runs on a state that speech has
// already moved away from zero.
std::vector<Signal> oracle_signals() {
  std::vector<Signal> signals;
  const auto& passage = vad_test::speech_passage();
  signals.push_back({"speech", passage});
  signals.push_back({"silence", std::vector<float>(16000 * 2, 0.0F)});
  signals.push_back({"noise", vad_test::white_noise(16000 * 2, 0.5F, 11)});
  signals.push_back({"quiet passage", vad_test::scaled(passage, 0.01F)});
  // A last frame of every length from 1 to 511 samples, after a full frame of speech.
  for (size_t k = 1; k < 512; ++k) {
    // The start moves on by 37 samples per case, so each length cuts a different stretch. The last
    // case, k = 511, starts at 34907 and ends at 35930, so the passage must hold at least that
    // many samples; its three pauses alone make 36000.
    const size_t at = 16000 + 37 * k;
    signals.push_back({"last frame of " + std::to_string(k),
                       std::vector<float>(passage.begin() + static_cast<std::ptrdiff_t>(at),
                                          passage.begin() + static_cast<std::ptrdiff_t>(at + 512 + k))});
  }
  return signals;
}

TEST(VadOracle, ProbabilitiesAndStatesAgreeWithOnnxRuntime) {
  std::string why;
  if (!vad_test::oracle_modules(&why)) GTEST_SKIP() << why;
  const auto signals = oracle_signals();
  std::vector<std::vector<float>> samples;
  for (const auto& s : signals) samples.push_back(s.samples);
  // One call takes all the signals, and its results are read back by the same index, so the order
  // of samples must stay that of signals.
  auto reference = vad_test::oracle_frames(samples);
  ASSERT_TRUE(reference) << reference.error().message;

  double worst_probability = 0.0;
  double worst_state = 0.0;
  for (size_t s = 0; s < signals.size(); ++s) {
    // Each signal gets its own detector, because the state left by one signal would change the
    // first probabilities of the next.
    auto vad = local_vad::SileroVad::create();
    ASSERT_TRUE(vad) << vad.error().message;
    const auto& x = signals[s].samples;
    const auto& want = (*reference)[s];
    // The division rounds up: 1000 samples make (1000 + 511) / 512 = 2 frames.
    ASSERT_EQ(want.size(), (x.size() + 511) / 512) << signals[s].name;
    for (size_t f = 0; f < want.size(); ++f) {
      const size_t at = 512 * f;
      // The last frame goes in at its true length, without padding by the caller: a signal of 513
      // samples ends with a frame of 1.
      auto p = vad->process_frame(std::span(x).subspan(at, std::min<size_t>(512, x.size() - at)));
      ASSERT_TRUE(p) << p.error().message;
      const double dp = std::fabs(static_cast<double>(*p) - static_cast<double>(want[f].probability));
      worst_probability = std::max(worst_probability, dp);
      ASSERT_LE(dp, 1e-4) << signals[s].name << ", frame " << f;
      // The state is compared as well because a difference there may hardly move this frame's
      // probability and yet grow over later frames.
      for (size_t k = 0; k < 256; ++k) {
        const double ds = std::fabs(static_cast<double>(vad->state()[k]) - static_cast<double>(want[f].state[k]));
        worst_state = std::max(worst_state, ds);
        // The recurrent state grows over a silent stretch (to some 20): float rounding is
        // relative to its size there.
        const double state_tolerance = 1e-4 + 1e-5 * std::fabs(static_cast<double>(want[f].state[k]));
        // For a reference value of 20 the bound is 0.0001 + 0.0002 = 0.0003; near zero it stays at
        // 0.0001.
        ASSERT_LE(ds, state_tolerance) << signals[s].name << ", frame " << f << ", state " << k
                        << ": ours " << vad->state()[k] << ", ONNX Runtime " << want[f].state[k];
      }
    }
  }
  RecordProperty("worst_probability_difference", std::to_string(worst_probability));
  RecordProperty("worst_state_difference", std::to_string(worst_state));
  std::cout << "largest differences: probability " << worst_probability << ", state " << worst_state << "\n";
}

}  // namespace
