#pragma once
// The waveform measurement of 16 kHz mono 16-bit audio: up to 800 bins of peak and RMS level, the
// form the recording view draws and the workspace caches.
#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/json.h"
#include "pipeline/normalize_stage.h"

namespace pipeline {

inline constexpr uint64_t kMaxMeasuredSamples = 691'200'000;  // 12 hours at 16 kHz
inline constexpr uint64_t kMaxWaveformBins = 800;

// {`duration`, `peaks`, `rms`, `rms_sample_counts`, `rms_sample_starts`, `rms_sample_ends`} of a
// WAV that is mono, 16000 Hz, 16-bit integer PCM. Sample i of N goes to bin
// min(bins - 1, floor(i * bins / N)) with bins = min(N, 800).
core::Result<core::json::Value> measure_normalized_audio(const std::filesystem::path& wav);

// Probes the source (over 12 hours is refused), extracts it as 16 kHz WAV into `wav` and measures it.
core::Result<core::json::Value> normalize_audio_16k(const std::filesystem::path& source,
                                                    const std::filesystem::path& wav, NormalizeMedia& media);

}  // namespace pipeline
