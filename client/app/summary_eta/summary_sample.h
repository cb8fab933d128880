#pragma once
// The timing of one finished summary: an element of the sample lists of the summary time-estimate
// history. Both members are required; unknown members are skipped.
#include <cstdint>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"

namespace summary_eta {

struct Sample {
  uint64_t source_chars = 0;  // characters of the summarised source text
  uint64_t elapsed_ms = 0;

  bool operator==(const Sample&) const = default;
  static const core::json::Schema<Sample>& schema();
};

// Reads an already parsed value; errors carry no position.
core::Result<Sample> read_sample(core::json::Value value);

}  // namespace summary_eta
