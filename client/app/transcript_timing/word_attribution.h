#pragma once
// The driver that decides who spoke each part of a transcript after diarisation: word by word
// where the words were validated (cutting segments into passages where the speaker may change),
// segment by segment elsewhere. Stateless: it works on copies and returns fresh values.
#include <string>
#include <vector>

#include "core/json.h"
#include "transcript_timing/timing_lists.h"

namespace transcript_timing {

using core::json::Value;

struct SegmentWordValidation {
  Value words = Value::array();  // validated words, empty unless status is "validated"
  std::string status;            // "validated", "unknown", "stale", "rejected"
  std::string reason;
};

struct WordValidationOutcome {
  std::vector<SegmentWordValidation> entries;  // one per segment
  Value provenance;                            // the TimingProvenance built with them
};

struct AttributionResult {
  Value segments;    // array
  Value spans;       // array of TranscriptSpan
  Value provenance;  // with `diarization` and `attribution_version`
  Value summary;     // AttributionSummary
};

AttributionResult attribute_words_to_speakers(const Value& memo, WordValidationOutcome outcome,
                                              const std::vector<SpeakerTurn>& turns, const Value& diarization);

}  // namespace transcript_timing
