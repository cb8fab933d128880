#pragma once
// One transcript span (`TranscriptSpan`): where a piece of a segment's text lies in the segment
// (UTF-8 bytes), on the audio clock (seconds) and on the display (the segment's own times), how
// its timing was obtained and who spoke it.
#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace transcript_timing {

using core::json::Value;

// "" for "validated", "source-correspondence-stale", "alignment-rejected", "asr-segment-timing" or
// "alignment-unavailable".
std::string_view span_reason_code(std::string_view status, std::string_view reason);

// Byte offsets beyond the text or inside a character are clamped to the boundary below.
Value build_transcript_span(const Value& memo, const Value& segment, const Value& provenance, size_t start_byte,
                            size_t end_byte, Value words, Value attribution, std::string_view status,
                            std::string_view reason);

}  // namespace transcript_timing
