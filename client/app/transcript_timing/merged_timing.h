#pragma once
// Timing of a merged recording: the merged memo gets its own audio normalisation, ASR
// provenance, timing receipt, speaker turns and identities, reusing a source's validated words
// and diarisation only where the source's normalised audio is proven, sample by sample, to sit
// unchanged at its offset inside the merged audio. Sources that fail the proof keep their text
// but lose word timing.
#include <filesystem>
#include <span>

#include "core/error.h"
#include "core/json.h"

namespace transcript_timing {

using core::json::Value;

inline constexpr std::string_view kMergedFormatError = "Merged timing requires normalized mono 16 kHz PCM16 audio";
inline constexpr std::string_view kMergedStaleReason =
    "Merged audio/source correspondence is unverified; identify speakers again";

// Called after the merged audio and `segments` (with `source_index` and `merge_input_segment_id`
// or `source_segment_id`) were written and before the merged memo is stored. On error the memo
// may already carry its new `audio_normalization` and `normalized.wav` may already be copied.
core::Status merged_recording_timing(Value& merged, std::span<const Value> sources,
                                     std::span<const double> source_durations,
                                     const std::filesystem::path& merged_audio);

}  // namespace transcript_timing
