#pragma once
// List rules of transcript timing over JSON records: the first assigned speaker of a group of
// segments, the expansion of aligned spans, and the diarisation turns recorded with a memo's
// timing.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace transcript_timing {

// One diarisation turn as timing reads it back.
struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::string speaker;
  bool operator==(const SpeakerTurn&) const = default;
};

// For each item: the elements of its `aligned_spans` when that is an array (an empty array gives
// nothing), else the item itself.
std::vector<core::json::Value> expand_aligned_spans(std::span<const core::json::Value> items);

// Reads `provenance.transcript_timing.diarization.turns`: every element needs a number `start`, a
// number `end` and a string `speaker`. One malformed element makes the whole result nothing; an
// empty array gives an empty list, a value that is not an array gives nothing.
std::optional<std::vector<SpeakerTurn>> read_speaker_turns(const core::json::Value& turns);

}  // namespace transcript_timing
