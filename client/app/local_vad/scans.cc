// Whole-signal scans: one detector per scan, frames of 512 samples from the first sample.
#include <algorithm>
#include <cmath>

#include "core/wav_reader.h"
#include "local_vad/local_vad.h"

namespace local_vad {
namespace {

// Runs the frame step over the signal; `before_frame` is asked before the detector is made and
// before every frame, and its error ends the scan.
template <class Check>
core::Result<std::vector<float>> scan(std::span<const float> samples, Check before_frame) {
  // Asking before the detector exists lets a scan that is already stopped return without loading a
  // model or making a session.
  TRY(before_frame());
  auto vad = TRY(SileroVad::create());
  std::vector<float> probs;
  probs.reserve((samples.size() + kFrameSamples - 1) / kFrameSamples);
  for (size_t at = 0; at < samples.size(); at += kFrameSamples) {
    TRY(before_frame());
    // The last frame may be short, and process_frame pads it: 1000 samples give frames of 512 and
    // 488, matching the two slots reserved above.
    const size_t len = std::min(kFrameSamples, samples.size() - at);
    probs.push_back(TRY(vad.process_frame(samples.subspan(at, len))));
  }
  return probs;
}

// A null pointer and an empty function both mean that there is nothing to ask; calling an empty
// std::function would throw. The text the check returns becomes the error message of the scan.
core::Status run_stop_check(const StopCheck* check) {
  if (check != nullptr && *check) {
    if (auto stop = (*check)()) return core::fail(*stop);
  }
  return {};
}

uint64_t total_length(const std::vector<SampleRange>& ranges) {
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.end - r.start;
  return total;
}

// Counts real samples, not the zero padding of a short last frame: with n = 1000, frame 0 gives
// 512 and frame 1 gives 488.
uint64_t frame_length(size_t i, uint64_t n) {
  return std::min<uint64_t>(kFrameSamples * (i + 1), n) - std::min<uint64_t>(kFrameSamples * i, n);
}

}  // namespace

core::Result<std::vector<float>> probabilities(std::span<const float> samples, const StopCheck* stop_check) {
  return scan(samples, [stop_check] { return run_stop_check(stop_check); });
}

core::Result<std::vector<float>> probabilities_with_control(std::span<const float> samples,
                                                            const VadScanControl& control) {
  // The stop check is asked first, so its text is the error when the scan is also abandoned. A
  // null flag means the scan cannot be abandoned.
  return scan(samples, [&control]() -> core::Status {
    TRY(run_stop_check(&control.stop_check));
    if (control.abandoned && control.abandoned->load(std::memory_order_acquire)) {
      return core::fail("Silero VAD prefetch abandoned");
    }
    return {};
  });
}

core::Result<std::vector<SpeechRange>> detect_speech_segments_stoppable(std::span<const float> samples,
                                                                        const StopCheck& stop_check) {
  // An empty signal returns before the detector is made and without asking the stop check.
  if (samples.empty()) return std::vector<SpeechRange>{};
  const auto probs = TRY(probabilities(samples, &stop_check));
  return to_speech_ranges(pad_and_merge_ranges(ranges_above_floor(probs, samples.size()), samples.size()));
}

core::Result<std::vector<SpeechRange>> detect_speech_segments(std::span<const float> samples) {
  return detect_speech_segments_stoppable(samples, StopCheck{});
}

// Scans at the original level first and, if that finds too little confident speech, scans an
// amplified copy. The second scan changes the ranges only when it holds a long enough unbroken
// confident run; otherwise the first result stands, with the gain and run length reported beside
// it.
core::Result<ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float> samples,
                                                             const VadScanControl& control) {
  ClearSilenceScan result;
  if (samples.empty()) return result;
  const uint64_t n = samples.size();
  const auto probs = TRY(probabilities_with_control(samples, control));
  const auto raw = ranges_above_floor(probs, n);
  auto final_ranges = pad_and_merge_ranges(raw, n);
  // This total includes padding and merged gaps, while the confident total below counts bare
  // frames at 0.5 or more, so the two are not directly comparable.
  result.speech_samples = total_length(final_ranges);
  for (size_t i = 0; i < probs.size(); ++i) {
    if (probs[i] >= kConfidentProbability) result.confident_speech_samples += frame_length(i, n);
  }
  // Captures by reference, so it converts whatever final_ranges holds when called, including the
  // replacement made after an admitted rescan.
  auto finish = [&] {
    result.ranges = to_speech_ranges(final_ranges);
    return result;
  };
  // 4096 samples are eight full frames, which need not be consecutive.
  if (result.confident_speech_samples >= kRecordingFloorSamples) return finish();

  float peak = 0.0F;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  // Digital silence has to leave here: the logarithm of zero would give an infinite gain, clamped
  // to 30 dB, and a second scan of the same zeros.
  if (!(peak > 0.0F)) return finish();
  // Lifts the peak to -3 dB of full scale, by at most 30 dB. A peak of 0.1 gets 17 dB, a factor of
  // about 7.08; a peak of 0.01 would need 37 dB and gets 30. Peaks already at or above about 0.708
  // come out as zero and skip the rescan.
  double gain = -20.0 * std::log10(static_cast<double>(peak)) + kQuietGainTargetDb;
  gain = std::clamp(gain, 0.0, kQuietGainMaxDb);
  if (!(gain > 0.0)) return finish();

  const auto factor = static_cast<float>(std::pow(10.0, gain / 20.0));
  std::vector<float> boosted(samples.begin(), samples.end());
  for (float& s : boosted) s = std::clamp(s * factor, -1.0F, 1.0F);
  // A stop or failure here ends the whole call with an error; the finished first scan is not
  // returned in its place.
  const auto boosted_probs = TRY(probabilities_with_control(boosted, control));

  uint64_t run = 0;
  for (size_t i = 0; i < boosted_probs.size(); ++i) {
    if (boosted_probs[i] >= kConfidentProbability) {
      run += frame_length(i, n);
      result.longest_confident_run_samples = std::max(result.longest_confident_run_samples, run);
    } else {
      // One frame below 0.5 starts the count again, so scattered confident frames do not add up.
      // Reaching 16000 samples takes 32 consecutive full frames.
      run = 0;
    }
  }
  result.quiet_gain_db = static_cast<float>(gain);
  if (result.longest_confident_run_samples >= kQuietAdmissionSamples) {
    // Joins the unpadded ranges of both scans and pads once afterwards; joining padded ones would
    // widen the speech twice. The confident total still describes the first scan.
    final_ranges = pad_and_merge_ranges(union_ranges(raw, ranges_above_floor(boosted_probs, n)), n);
    result.speech_samples = total_length(final_ranges);
    result.quiet_admitted = true;
  }
  return finish();
}

core::Result<std::vector<SpeechRange>> detect_benchmark_speech_segments(std::span<const float> samples) {
  if (samples.empty()) return std::vector<SpeechRange>{};
  const auto probs = TRY(probabilities(samples));
  const uint64_t n = samples.size();
  // Uses the hysteresis rule in place of the floor, and calls the padding and merging steps
  // directly, without the removal of empty ranges that pad_and_merge_ranges adds.
  return to_speech_ranges(merge_close_ranges(pad_ranges(hysteresis_ranges(probs, n), n)));
}

core::Result<WavSpeechPresence> wav_speech_presence(const std::filesystem::path& path) {
  std::vector<float> samples;
  {
    // The reader lives in this inner block, so it is destroyed before the detector runs.
    auto reader = TRY(core::WavReader::open(path));
    const auto& format = reader.format();
    if (format.channels != 1 || format.sample_rate != kSampleRate || format.bits_per_sample != 16) {
      return core::fail("Silero VAD requires 16 kHz mono PCM16 WAV audio");
    }
    samples.reserve(static_cast<size_t>(reader.total_samples()));
    for (;;) {
      const auto chunk = TRY(reader.read_i16(1 << 16));
      if (chunk.empty()) break;
      // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1, within the
      // detector's nominal range.
      for (int16_t s : chunk) samples.push_back(static_cast<float>(s) / 32768.0F);
    }
  }
  WavSpeechPresence presence;
  if (samples.empty()) return presence;
  const auto probs = TRY(probabilities(samples));
  presence.frames = probs.size();
  for (float p : probs) {
    // Counts single frames against the lower threshold of 0.25, with no hysteresis or minimum
    // length.
    if (p >= kNegativeThreshold) ++presence.speech_frames;
    presence.max_probability = std::max(presence.max_probability, p);
  }
  return presence;
}

// Lists the thresholds and lengths behind detect_benchmark_speech_segments, so a change to that
// path must show up here. Thresholds are widened from float: 0.4F appears as about 0.40000000596,
// while 0.25 is exact.
nlohmann::json benchmark_contract_descriptor() {
  return nlohmann::json{
      {"contract", "silero-v6.2-onnx-asrbenchmark-v2"},
      {"model_sha256", model_sha256()},
      {"runtime", "onnxruntime"},
      {"runtime_api", 27},
      {"sample_rate", kSampleRate},
      {"frame_samples", kFrameSamples},
      {"threshold", static_cast<double>(kThreshold)},
      {"negative_threshold", static_cast<double>(kNegativeThreshold)},
      {"min_speech_samples", kMinSpeechSamples},
      {"min_silence_samples", kMinSilenceSamples},
      {"max_speech_samples", kMaxSpeechSamples},
      {"pad_samples", kPadSamples},
      {"merge_gap_samples", kMergeGapSamples},
  };
}

}  // namespace local_vad
