#pragma once
// The cached plan of a recording's speaker sample previews: for each speaker the excerpts of the
// recording's audio chosen as samples. Stored as the payload of a `speaker_sample_previews` row.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "speaker_previews/excerpt_record.h"

namespace speaker_previews {

struct CachedPlan {
  std::string identity;
  std::map<std::string, std::vector<Excerpt>> speakers;  // a repeated key keeps the last array

  static const core::json::Schema<CachedPlan>& schema();
  static core::Result<CachedPlan> from_json(std::string_view text);
  // Compact: identity, then the speakers in key order, each excerpt as start then end.
  std::string to_json() const;
};

}  // namespace speaker_previews
