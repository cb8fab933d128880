#pragma once
// What the rest of the system sees of a memo's timing: the decorated memo (media state, span
// currency, playback availability, historical markers), the validated words of a segment, the
// display segments, the timing history and the pre-edit spans of the workspace's projection.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "transcript_timing/pre_edit.h"

namespace transcript_timing {

using core::json::Value;

// Decorates the memo in place; never fails.
void timing_validation_view(Value& memo);
std::optional<Value> validated_segment_words(const Value& memo, const Value& segment, double audio_duration_seconds);
// The same over timed entries the caller already has from the provenance status.
std::optional<Value> validated_segment_words_in(const Value& entries, const Value& segment, double audio_duration_seconds);
Value display_segments(const Value& memo);
// The segments of a timed export (subtitles), each with its timing basis: without a timing
// contract the memo's segments as they are; with one the display segments, where a segment shown
// whole takes the timing of its only timed entry (utterance granularity, checked again against
// the stored receipt like the word entries).
std::vector<Value> segment_timing_quality(const Value& memo);
// Files the receipt and spans in `transcript_timing_history` (three entries at most) and marks
// the receipt "stale", except for the manual text-edit reasons; then refreshes the view.
void append_timing_history(Value& memo, std::string_view reason);
std::optional<std::pair<PreEditView, Value>> pre_edit_spans(const Value& memo);

}  // namespace transcript_timing
