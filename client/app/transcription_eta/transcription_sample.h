#pragma once
// The timing of one finished transcription: an element of the sample lists of the transcription
// time-estimate history. Both members are required; unknown members are skipped.
#include <cstdint>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace transcription_eta {

struct Sample {
  double audio_seconds = 0;  // an integer reads as its double
  uint64_t elapsed_ms = 0;

  bool operator==(const Sample&) const = default;
  static const core::json::Schema<Sample>& schema();
};

// Reads an already parsed value; errors carry no position.
core::Result<Sample> read_sample(core::json::Value value);

}  // namespace transcription_eta
