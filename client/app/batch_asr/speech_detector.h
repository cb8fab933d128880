#pragma once
// What batch transcription needs of voice-activity detection: speech ranges of a chunk of 16 kHz
// float samples, with a stop check consulted before every frame. The detector itself lives with
// the VAD module; batch transcription only sees this interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace batch_asr {

// A range the detector found: seconds from the chunk's first sample.
struct VadRange {
  double start = 0;
  double duration = 0;
};

// The clear-silence scan of the legacy strategy.
struct ClearSilenceScan {
  std::vector<VadRange> ranges;
  std::optional<float> quiet_gain_db;  // present when the boosted rescan ran
  uint64_t speech_samples = 0;
  uint64_t confident_speech_samples = 0;
  uint64_t longest_confident_run_samples = 0;
  bool quiet_admitted = false;
};

using StopCheck = std::function<core::Status()>;

struct VadScanControl {
  StopCheck stop;
  const std::atomic<bool>* abandoned = nullptr;
};

class SpeechDetector {
 public:
  virtual ~SpeechDetector() = default;
  virtual core::Result<std::vector<VadRange>> detect_speech_segments_stoppable(std::span<const float> samples,
                                                                               const StopCheck& stop) = 0;
  virtual core::Result<ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float> samples,
                                                                       const VadScanControl& control) = 0;
};

// The program's detector: Silero through the VAD module.
std::shared_ptr<SpeechDetector> program_speech_detector();

}  // namespace batch_asr
