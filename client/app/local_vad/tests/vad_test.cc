// The detector and the scans with the built-in model on audio made here.
#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "local_vad/local_vad.h"
#include "onnx_runner/model.h"
#include "testing/temp_dir.h"
#include "vad_audio_support.h"

namespace {

using local_vad::SileroVad;

// Size, digest, IR version and operator list are pinned together, so a changed model must be met
// by a deliberate change here. The digest also appears in the benchmark descriptor, and the two
// have to change together.
TEST(VadModel, TheCompiledInModelIsTheCheckedOne) {
  EXPECT_EQ(local_vad::model_bytes().size(), 2327524U);
  EXPECT_EQ(local_vad::model_sha256(), "1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3");
  auto model = onnx_runner::Model::load(local_vad::model_bytes());
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ((*model)->ir_version(), 8);
  // Exactly what the runner implements for it; a new model version with other operators shows here.
  EXPECT_EQ((*model)->operators(),
            (std::vector<std::string>{"Add", "Cast", "Concat", "Constant", "ConstantOfShape", "Conv", "Equal", "Gather",
                                      "Identity", "If", "LSTM", "Not", "Pad", "Pow", "ReduceMean", "Relu", "Reshape",
                                      "Shape", "Sigmoid", "Size", "Slice", "Sqrt", "Squeeze", "Transpose", "Unsqueeze"}));
}

// The text is compared as a whole, so key order and number formatting count as much as the values.
// The threshold is the float 0.4 widened to double, hence its long tail, while 0.25 is exact in
// both types. Lengths are in samples: 4800 of padding is 0.3 s at 16 kHz.
TEST(VadDescriptor, IsWrittenByteExact) {
  EXPECT_EQ(local_vad::benchmark_contract_descriptor().dump(),
            R"({"contract":"silero-v6.2-onnx-asrbenchmark-v2","frame_samples":512,"max_speech_samples":960000,)"
            R"("merge_gap_samples":32000,"min_silence_samples":8000,"min_speech_samples":2400,)"
            R"("model_sha256":"1a153a22f4509e292a94e67d6f9b85e8deb25b4988682b7e174c65279d8788e3",)"
            R"("negative_threshold":0.25,"pad_samples":4800,"runtime":"onnxruntime","runtime_api":27,)"
            R"("sample_rate":16000,"threshold":0.4000000059604645})");
}

TEST(VadDetector, RefusesEmptyAndOversizedFrames) {
  auto vad = SileroVad::create();
  ASSERT_TRUE(vad) << vad.error().message;
  // These are the nearest lengths outside the accepted range of 1 to 512 samples.
  for (size_t n : {size_t{0}, size_t{513}}) {
    const std::vector<float> frame(n, 0.0F);
    auto p = vad->process_frame(frame);
    ASSERT_FALSE(p) << n;
    EXPECT_EQ(p.error().message, "Invalid streaming VAD frame");
  }
}

// The same speech is run twice through one detector with a reset between, which shows both that
// the scores are sensible and that nothing of the first run is left behind.
TEST(VadDetector, SpeechScoresHighSilenceLowAndResetStartsAfresh) {
  const auto& speech = vad_test::spoken("Hello everyone, thank you for joining the call.");
  ASSERT_GT(speech.size(), 16000U);
  auto vad = SileroVad::create();
  ASSERT_TRUE(vad) << vad.error().message;
  std::vector<float> first;
  // Only whole frames are fed; up to 511 samples at the end are left out, in both passes alike.
  for (size_t at = 0; at + 512 <= speech.size(); at += 512) {
    first.push_back(*vad->process_frame(std::span(speech).subspan(at, 512)));
  }
  // A single frame above 0.9 is enough, since the pauses between words may score low.
  EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.9F);
  vad->reset();
  EXPECT_TRUE(std::all_of(vad->state().begin(), vad->state().end(), [](float v) { return v == 0.0F; }));
  std::vector<float> again;
  for (size_t at = 0; at + 512 <= speech.size(); at += 512) {
    again.push_back(*vad->process_frame(std::span(speech).subspan(at, 512)));
  }
  // Exact equality is right here: the same frames from the same zero state go through the same
  // arithmetic, so any difference would mean that reset missed something.
  EXPECT_EQ(first, again);
  const std::vector<float> silence(512, 0.0F);
  // Without this reset the silent frame would be judged with the state the speech left behind.
  vad->reset();
  EXPECT_LT(*vad->process_frame(silence), 0.1F);
}

TEST(VadScan, CutsFramesOf512WithAShortLastOne) {
  const auto noise = vad_test::white_noise(1000, 0.1F, 7);
  auto probs = local_vad::probabilities(noise);
  ASSERT_TRUE(probs) << probs.error().message;
  EXPECT_EQ(probs->size(), 2U);
  // The same as feeding the two frames (512 and 488 samples) by hand.
  auto vad = SileroVad::create();
  // The frames must be fed in this order, because the second probability depends on the state the
  // first frame leaves.
  EXPECT_EQ(*vad->process_frame(std::span(noise).first(512)), (*probs)[0]);
  EXPECT_EQ(*vad->process_frame(std::span(noise).subspan(512)), (*probs)[1]);
}

// The same passage goes through both ways of building ranges: the one that pads and merges, and
// the benchmark one with its minimum length.
TEST(VadScan, FindsTheSentencesOfAPassage) {
  const auto& passage = vad_test::speech_passage();
  auto ranges = local_vad::detect_speech_segments(passage);
  ASSERT_TRUE(ranges) << ranges.error().message;
  ASSERT_FALSE(ranges->empty());
  // Pauses of 0.75 s are within the merge gap: one range over the whole passage, padded.
  EXPECT_EQ(ranges->size(), 1U);
  auto strict = local_vad::detect_benchmark_speech_segments(passage);
  ASSERT_TRUE(strict) << strict.error().message;
  ASSERT_FALSE(strict->empty());
  for (const auto& r : *strict) {
    // The benchmark rule drops speech under 2400 samples, which is 0.15 s.
    EXPECT_GE(r.duration, 0.15);
    EXPECT_LE(r.start + r.duration, static_cast<double>(passage.size()) / 16000.0);
  }
  const std::vector<float> silence(16000 * 3, 0.0F);
  EXPECT_TRUE(local_vad::detect_speech_segments(silence)->empty());
  // An empty signal is a success with no ranges, not an error.
  EXPECT_TRUE(local_vad::detect_speech_segments({})->empty());
}

TEST(VadScan, StopCheckRunsBeforeTheDetectorAndEveryFrameAndEndsTheScanWithItsText) {
  const std::vector<float> signal(512 * 3, 0.0F);
  int calls = 0;
  auto done = local_vad::detect_speech_segments_stoppable(signal, [&calls]() -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  });
  ASSERT_TRUE(done) << done.error().message;
  // One call comes before the detector is made and one before each of the three frames.
  EXPECT_EQ(calls, 4);
  calls = 0;
  auto stopped = local_vad::detect_speech_segments_stoppable(signal, [&calls]() -> std::optional<std::string> {
    // The third call is the one before the second frame, so the scan is stopped in its middle. The
    // returned text becomes the error message unchanged.
    if (++calls == 3) return "Processing cancelled";
    return std::nullopt;
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Processing cancelled");
  calls = 0;
  // With no samples the scan succeeds before it asks the check at all, so even a check that would
  // stop at once is not heard.
  EXPECT_TRUE(local_vad::detect_speech_segments_stoppable({}, [&calls]() -> std::optional<std::string> {
    ++calls;
    return "never";
  }));
  EXPECT_EQ(calls, 0);
}

TEST(VadQuietGain, AbandonedBeforeTheStartEndsTheScan) {
  local_vad::VadScanControl control;
  // The flag is shared and atomic, so a scan can be abandoned from another thread. Here it is set
  // beforehand, which makes the scan end at its first look.
  control.abandoned = std::make_shared<std::atomic<bool>>(true);
  int calls = 0;
  control.stop_check = [&calls]() -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  };
  const std::vector<float> signal(2048, 0.1F);
  auto scan = local_vad::detect_speech_with_quiet_gain(signal, control);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message, "Silero VAD prefetch abandoned");
  EXPECT_EQ(calls, 1);  // the stop check goes first, then the flag
}

// The four signals take the scan through its outcomes: loud enough at once, boosted and admitted,
// nothing to boost, and boosted but refused.
TEST(VadQuietGain, LoudSpeechIsNotBoostedAndQuietSpeechIsRescannedAtThirtyDecibels) {
  local_vad::VadScanControl control;
  const auto& passage = vad_test::speech_passage();
  auto loud = local_vad::detect_speech_with_quiet_gain(passage, control);
  ASSERT_TRUE(loud) << loud.error().message;
  EXPECT_GE(loud->confident_speech_samples, local_vad::kRecordingFloorSamples);
  EXPECT_FALSE(loud->quiet_gain_db.has_value());
  // The longest confident run stays at 0 when no boosted scan was made, so 0 here does not mean
  // that no speech was heard.
  EXPECT_EQ(loud->longest_confident_run_samples, 0U);
  EXPECT_FALSE(loud->ranges.empty());

  // The model hears speech down to a peak of about 0.001; at 0.0003 it is no longer confident,
  // and the computed gain of 67 dB is limited to 30.
  float peak = 0.0F;
  for (float v : passage) peak = std::max(peak, std::fabs(v));
  // Dividing by the peak first makes the new peak 0.0003 whatever the voice's level. A gain of 30
  // dB is a factor of about 31.6 and lifts it to about 0.0095, well above the level the model can
  // hear.
  const auto quiet = vad_test::scaled(passage, 0.0003F / peak);
  auto boosted = local_vad::detect_speech_with_quiet_gain(quiet, control);
  ASSERT_TRUE(boosted) << boosted.error().message;
  // This count stays below the floor even though the boosted scan finds speech: it describes the
  // signal as it came, and the longest run describes the boosted one.
  EXPECT_LT(boosted->confident_speech_samples, local_vad::kRecordingFloorSamples);
  ASSERT_TRUE(boosted->quiet_gain_db.has_value());
  EXPECT_FLOAT_EQ(*boosted->quiet_gain_db, 30.0F);
  EXPECT_GE(boosted->longest_confident_run_samples, local_vad::kQuietAdmissionSamples);
  EXPECT_TRUE(boosted->quiet_admitted);
  EXPECT_FALSE(boosted->ranges.empty());
  uint64_t total = 0;
  // A duration in seconds times 16000 can land just below a whole number, so the product is
  // rounded; cutting it off could lose a sample per range and break the exact total.
  for (const auto& r : boosted->ranges) total += static_cast<uint64_t>(std::llround(r.duration * 16000.0));
  EXPECT_EQ(total, boosted->speech_samples);

  // Digital silence has no peak: never boosted.
  const std::vector<float> zeros(16000, 0.0F);
  auto silent = local_vad::detect_speech_with_quiet_gain(zeros, control);
  ASSERT_TRUE(silent) << silent.error().message;
  EXPECT_FALSE(silent->quiet_gain_db.has_value());
  EXPECT_TRUE(silent->ranges.empty());

  // Quiet noise: boosted, but no confident second of speech, so not admitted.
  const auto hiss = vad_test::white_noise(16000 * 3, 0.005F, 3);
  auto noise = local_vad::detect_speech_with_quiet_gain(hiss, control);
  ASSERT_TRUE(noise) << noise.error().message;
  ASSERT_TRUE(noise->quiet_gain_db.has_value());
  EXPECT_FALSE(noise->quiet_admitted);
}

TEST(VadWavPresence, CountsSpeechFramesAndRefusesOtherFormats) {
  vtest::TempDir dir;
  const auto empty = dir.file("empty.wav");
  vad_test::write_wav(empty, 1, 16000, 16, {});
  auto none = local_vad::wav_speech_presence(empty);
  ASSERT_TRUE(none) << none.error().message;
  // A WAV file without samples is a valid answer of no frames, not a failure.
  EXPECT_EQ(*none, (local_vad::WavSpeechPresence{0, 0, 0.0F}));

  const auto speech = dir.file("speech.wav");
  const auto& passage = vad_test::speech_passage();
  vad_test::write_wav(speech, 1, 16000, 16, passage);
  auto found = local_vad::wav_speech_presence(speech);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->frames, (passage.size() + 511) / 512);
  // The passage contains pauses, so only a quarter of the frames is asked to be speech.
  EXPECT_GT(found->speech_frames, found->frames / 4);
  EXPECT_GT(found->max_probability, 0.9F);

  struct Format {
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
  };
  // Each format differs from the accepted one in a single property (rate, channels, then sample
  // size), so each is shown to be refused on its own account.
  for (const auto& f : {Format{1, 44100, 16}, Format{2, 16000, 16}, Format{1, 16000, 24}}) {
    const auto path = dir.file("other.wav");
    vad_test::write_wav(path, f.channels, f.rate, f.bits, std::vector<float>(100, 0.0F));
    auto refused = local_vad::wav_speech_presence(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Silero VAD requires 16 kHz mono PCM16 WAV audio");
  }
  auto missing = local_vad::wav_speech_presence(dir.file("missing.wav"));
  ASSERT_FALSE(missing);
  // The full text is compared, including the system's wording and number for a missing file on
  // Linux.
  EXPECT_EQ(missing.error().message, "Cannot open WAV file: No such file or directory (os error 2)");
}

TEST(VadDetector, DetectorsOnSeveralThreadsAgree) {
  const auto& speech = vad_test::spoken("Hello everyone, thank you for joining the call.");
  auto expected = local_vad::probabilities(speech);
  ASSERT_TRUE(expected);
  // The results are sized before the threads start, so each thread writes to its own element
  // without a lock and no element moves.
  std::vector<std::vector<float>> got(3);
  {
    // The inner block matters: std::jthread joins when destroyed, so every result is complete
    // before the comparison below.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      // t is captured by value because the loop goes on changing it. A failed scan becomes an
      // empty vector, which then fails the comparison in the main thread.
      threads.emplace_back([&, t] { got[t] = local_vad::probabilities(speech).value_or(std::vector<float>{}); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, *expected);
}

}  // namespace
