#pragma once
// The "context-v1" body: one VAD pass over the whole recording, then fixed windows of at most
// 60 s sent whole (the last two balanced when the last is under 30 s). A window whose answer loops
// is asked again as two halves; one whose answer holds no words is asked again with only its speech.
// Every decision is kept in one window record per window.
#include <cstdint>
#include <utility>
#include <vector>

#include "batch_asr/transcribe.h"

namespace batch_asr {

inline constexpr uint64_t kBalancedTailSamples = 480'000;

// The windows [start, end) of a recording of `total` samples.
std::vector<std::pair<uint64_t, uint64_t>> window_layout(uint64_t total);

core::Result<BatchAsrResult> run_context_windows(const TranscribeInput& input, WavReader& reader,
                                                 const std::filesystem::path& request_file);

}  // namespace batch_asr
