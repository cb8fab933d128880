#pragma once
// One stretch of a recording chosen as a speaker sample preview: the elements of a speaker's array
// in the cached preview plan. Positions are sample indexes in the recording's normalised audio;
// the record does not order them. Unknown members are skipped.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace speaker_previews {

struct Excerpt {
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const Excerpt&) const = default;

  static const core::json::Schema<Excerpt>& schema();
  static core::Result<Excerpt> from_json(std::string_view text);
  // One compact object: `start` then `end`.
  std::string to_json() const;
};

}  // namespace speaker_previews
