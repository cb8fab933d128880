/*
 * Puts the local voice detection module behind the SpeechDetector interface. Each scan translates
 * the caller's stop check into the module's form, runs the module and copies its ranges and
 * figures into this module's types; a failed scan passes its error up through TRY.
 */
#include "batch_asr/speech_detector.h"

#include <optional>
#include <string>

#include "local_vad/local_vad.h"

namespace batch_asr {
namespace {

// Turns a failed check into its message and a passing one into no value; an empty check never
// stops the scan. The returned function refers to stop instead of copying it, so it may be used
// only while the caller's check exists, which holds for both scans below.
local_vad::StopCheck vad_stop_check(const StopCheck& stop) {
  return [&stop]() -> std::optional<std::string> {
    if (!stop) return std::nullopt;
    auto going = stop();
    if (!going) return going.error().message;
    return std::nullopt;
  };
}

std::vector<VadRange> to_vad_ranges(const std::vector<local_vad::SpeechRange>& ranges) {
  std::vector<VadRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({r.start, r.duration});
  return out;
}

// The Silero detector of the VAD module; each scan loads its own session.
class SileroDetector final : public SpeechDetector {
 public:
  core::Result<std::vector<VadRange>> detect_speech_segments_stoppable(std::span<const float> samples,
                                                                       const StopCheck& stop) override {
    auto ranges = TRY(local_vad::detect_speech_segments_stoppable(samples, vad_stop_check(stop)));
    return to_vad_ranges(ranges);
  }
  core::Result<ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float> samples,
                                                               const VadScanControl& control) override {
    local_vad::VadScanControl vad;
    vad.stop_check = vad_stop_check(control.stop);
    // The caller's flag outlives the scan; the pointer is shared without ownership.
    if (control.abandoned != nullptr)
      vad.abandoned = std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(),
                                                         const_cast<std::atomic<bool>*>(control.abandoned));
    auto scan = TRY(local_vad::detect_speech_with_quiet_gain(samples, vad));
    ClearSilenceScan out;
    out.ranges = to_vad_ranges(scan.ranges);
    out.quiet_gain_db = scan.quiet_gain_db;
    out.speech_samples = scan.speech_samples;
    out.confident_speech_samples = scan.confident_speech_samples;
    out.longest_confident_run_samples = scan.longest_confident_run_samples;
    out.quiet_admitted = scan.quiet_admitted;
    return out;
  }
};

}  // namespace

// The detector is made on the first call, and later calls share it. It has no fields, so sharing
// it carries nothing from one scan to another.
std::shared_ptr<SpeechDetector> program_speech_detector() {
  static const auto detector = std::make_shared<SileroDetector>();
  return detector;
}

}  // namespace batch_asr
