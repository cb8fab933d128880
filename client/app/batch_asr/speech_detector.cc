#include "batch_asr/speech_detector.h"

#include "core/pending.h"

namespace batch_asr {
namespace {

class PendingDetector final : public SpeechDetector {
 public:
  core::Result<std::vector<VadRange>> detect_speech_segments_stoppable(std::span<const float>, const StopCheck&) override {
    return core::pending("subsystem 10: local_vad speech detection");
  }
  core::Result<ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float>, const VadScanControl&) override {
    return core::pending("subsystem 10: local_vad speech detection");
  }
};

}  // namespace

std::shared_ptr<SpeechDetector> program_speech_detector() {
  static const auto detector = std::make_shared<PendingDetector>();
  return detector;
}

}  // namespace batch_asr
