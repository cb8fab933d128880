#pragma once
// How far a transcript's word timing can be trusted before speakers are attributed: one
// SegmentWordValidation per segment and the timing receipt that will describe the timing.
#include <string_view>

#include "core/json.h"
#include "transcript_timing/word_attribution.h"

namespace transcript_timing {

SegmentWordValidation segment_word_validation(const Value& segment, bool words_trusted, const Value& memo,
                                              double audio_duration_seconds);
// `audio_sha256` is the normalised audio the speaker stage works on.
WordValidationOutcome validate_cloud_words(const Value& memo, std::string_view audio_sha256, double duration_seconds);

}  // namespace transcript_timing
