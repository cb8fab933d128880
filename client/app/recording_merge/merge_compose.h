#pragma once
// The transcript side of a merged recording: the sources' segments on one time line, one speaker
// table and one entry per source. Pure; never fails.
#include <span>
#include <vector>

#include "core/json.h"

namespace recording_merge {

using core::json::Value;

struct MergedTranscript {
  Value segments = Value::array();
  Value merge_sources = Value::array();
  Value speaker_names = Value::object();
  double duration_seconds = 0;
};

// `durations`: seconds per source in the same order; a source without one counts 0.
MergedTranscript compose_merged_transcript(std::span<const Value> sources, std::span<const double> durations);

}  // namespace recording_merge
