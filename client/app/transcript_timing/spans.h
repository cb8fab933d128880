#pragma once
// One transcript span (`TranscriptSpan`): where a piece of a segment's text lies in the segment
// (UTF-8 bytes), on the audio clock (seconds) and on the display (the segment's own times), how
// its timing was obtained and who spoke it.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/digest.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::Value;

// "" for "validated", "source-correspondence-stale", "alignment-rejected", "asr-segment-timing" or
// "alignment-unavailable".
std::string_view span_reason_code(std::string_view status, std::string_view reason);

// Byte offsets beyond the text or inside a character are clamped to the boundary below.
Value build_transcript_span(const Value& memo, const Value& segment, const Value& provenance, size_t start_byte,
                            size_t end_byte, Value words, Value attribution, std::string_view status,
                            std::string_view reason);

// The same for every span of one memo and receipt: what the spans share is computed once.
class TranscriptSpanBuilder {
 public:
  TranscriptSpanBuilder(const Value& memo, const Value& provenance);
  Value build(const Value& segment, size_t start_byte, size_t end_byte, Value words, Value attribution,
              std::string_view status, std::string_view reason);

 private:
  std::string version_;
  Value method_;
  std::string alignment_version_;
  SegmentSourceIds source_ids_;
  Value last_id_;  // the segment id of the last span built, and its source id
  std::string last_source_id_;
  bool any_ = false;
  core::Sha256 span_ids_;  // reused: finishing starts a fresh digest
};

}  // namespace transcript_timing
