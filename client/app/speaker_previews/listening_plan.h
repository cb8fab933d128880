#pragma once
// The listening clip of each speaker of a recording: the stretches where that speaker talks alone
// (by the diarisation turns, or by the transcript spans), the longest first until 5 s of speech or
// about 10 s of clip, joined in time order with 0.1 s of silence. Positions are samples at 16 kHz.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "speaker_previews/excerpt_record.h"

namespace speaker_previews {

using Plan = std::map<std::string, std::vector<Excerpt>>;

inline constexpr uint32_t kRate = 16000;
inline constexpr size_t kPeakCount = 56;

// `turns`: turn (or span) objects; `total_samples`: N of the audio; `span_mode`: the spans, whose
// speaker counts only when assigned and never while the same speaker overlaps itself.
Plan plan_listening_clips(const core::json::Value& turns, uint64_t total_samples, bool span_mode,
                          const core::json::Value& local_map);

struct Clip {
  std::vector<int16_t> samples;
  size_t segment_count = 0;
};
// The ranges of `wav` (16 kHz mono PCM16) joined with 1,600 zero samples between them.
core::Result<Clip> cut_clip(const std::filesystem::path& wav, const std::vector<Excerpt>& ranges);
// 56 buckets of the largest absolute sample / 32,768.
std::vector<double> clip_peaks(const std::vector<int16_t>& samples);
// A whole WAV file (mono, 16 kHz, 16-bit) of the samples.
std::string wav_bytes(const std::vector<int16_t>& samples);

}  // namespace speaker_previews
