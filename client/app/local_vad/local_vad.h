#pragma once
// Voice-activity detection over 16 kHz mono audio with the built-in Silero VAD model.
//
// `SileroVad` is the streaming primitive: 512-sample frames in, one speech probability per frame
// out, with the recurrent state and a 64-sample context carried from frame to frame. The scans
// below cut a whole signal into frames, build one detector each (so scans are independent and may
// run on several threads at once) and turn the probabilities into speech ranges.
//
// Ranges are built on sample indices and become seconds (`SpeechRange`) only at the end.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace onnx_runner {
class Session;
}

namespace local_vad {

inline constexpr uint32_t kSampleRate = 16000;
inline constexpr size_t kFrameSamples = 512;
inline constexpr size_t kContextSamples = 64;
inline constexpr size_t kStateValues = 256;  // 2 x 1 x 128
inline constexpr float kFloorThreshold = 0.1F;
inline constexpr float kThreshold = 0.4F;
inline constexpr float kNegativeThreshold = 0.25F;
inline constexpr float kConfidentProbability = 0.5F;
inline constexpr uint64_t kMinSpeechSamples = 2400;
inline constexpr uint64_t kMinSilenceSamples = 8000;
inline constexpr uint64_t kMaxSpeechSamples = 960000;
inline constexpr uint64_t kPadSamples = 4800;
inline constexpr uint64_t kMergeGapSamples = 32000;
inline constexpr uint64_t kRecordingFloorSamples = 4096;
inline constexpr double kQuietGainTargetDb = -3.0;
inline constexpr double kQuietGainMaxDb = 30.0;
inline constexpr uint64_t kQuietAdmissionSamples = 16000;

// Start inclusive, end exclusive, in samples.
struct SampleRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SampleRange&) const = default;
};

struct SpeechRange {
  double start = 0.0;     // seconds from the first sample
  double duration = 0.0;  // seconds
  bool operator==(const SpeechRange&) const = default;
};

struct ClearSilenceScan {
  std::vector<SpeechRange> ranges;
  std::optional<float> quiet_gain_db;  // present exactly when the boosted rescan ran
  uint64_t speech_samples = 0;
  uint64_t confident_speech_samples = 0;
  uint64_t longest_confident_run_samples = 0;
  bool quiet_admitted = false;
};

struct WavSpeechPresence {
  uint64_t speech_frames = 0;
  uint64_t frames = 0;
  // 0 with no frames; frame probabilities are never below it.
  float max_probability = 0.0F;
  bool operator==(const WavSpeechPresence&) const = default;
};

// Returns nothing to go on, or the text that ends the scan.
using StopCheck = std::function<std::optional<std::string>()>;

struct VadScanControl {
  StopCheck stop_check;
  // Set by the thread that no longer wants the result; read before every frame.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// One loaded detector; used by one thread at a time.
class SileroVad {
 public:
  static core::Result<SileroVad> create();
  ~SileroVad();
  SileroVad(SileroVad&&) noexcept;
  SileroVad& operator=(SileroVad&&) noexcept;

  // 1 to 512 samples, nominally -1..1; a shorter frame is zero-padded.
  core::Result<float> process_frame(std::span<const float> frame);
  // Back to the condition of a new detector, keeping the loaded model.
  void reset();

  const std::array<float, kStateValues>& state() const { return state_; }

 private:
  SileroVad();
  struct Frame;  // the run's input tensors, kept from frame to frame
  std::unique_ptr<onnx_runner::Session> session_;
  std::unique_ptr<Frame> frame_;
  std::array<float, kStateValues> state_{};
  std::array<float, kContextSamples> context_{};
  size_t output_index_ = 0;
  size_t state_index_ = 1;
};

// The compiled-in model.
std::span<const uint8_t> model_bytes();
const std::string& model_sha256();

// Whole-signal scans.
core::Result<std::vector<SpeechRange>> detect_speech_segments(std::span<const float> samples);
core::Result<std::vector<SpeechRange>> detect_speech_segments_stoppable(std::span<const float> samples,
                                                                        const StopCheck& stop_check);
core::Result<ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float> samples,
                                                             const VadScanControl& control);
core::Result<std::vector<SpeechRange>> detect_benchmark_speech_segments(std::span<const float> samples);
core::Result<WavSpeechPresence> wav_speech_presence(const std::filesystem::path& path);
// Members in byte order of their names (a JSON value of the program).
nlohmann::json benchmark_contract_descriptor();

// The probability of every frame of the signal, one detector for the whole scan.
core::Result<std::vector<float>> probabilities(std::span<const float> samples, const StopCheck* stop_check = nullptr);
core::Result<std::vector<float>> probabilities_with_control(std::span<const float> samples,
                                                            const VadScanControl& control);

// Range building over frame probabilities of a signal of n samples.
std::vector<SampleRange> ranges_above_floor(std::span<const float> probabilities, uint64_t n);
std::vector<SampleRange> hysteresis_ranges(std::span<const float> probabilities, uint64_t n);
std::vector<SampleRange> pad_ranges(const std::vector<SampleRange>& ranges, uint64_t n);
std::vector<SampleRange> merge_close_ranges(const std::vector<SampleRange>& ranges);
std::vector<SampleRange> pad_and_merge_ranges(const std::vector<SampleRange>& ranges, uint64_t n);
std::vector<SampleRange> union_ranges(const std::vector<SampleRange>& a, const std::vector<SampleRange>& b);
std::vector<SpeechRange> to_speech_ranges(const std::vector<SampleRange>& ranges);

std::string invalid_state_error(const std::string& detail);
std::string invalid_probabilities_error(const std::string& detail);

}  // namespace local_vad
