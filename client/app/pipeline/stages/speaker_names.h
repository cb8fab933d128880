#pragma once
// Carrying speaker names, overrides and identities over to the labels of a new diarisation: a
// previous label maps to the new label that has exactly the same turns under the same run
// descriptor, and never when the job forced a speaker count.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "pipeline/speaker_turns.h"

namespace pipeline {

using LabelMapper = std::function<std::optional<std::string>(std::string_view label)>;


// Bound to the job's request record and both results.
LabelMapper match_previous_speaker_label(const core::json::Value& request, const core::json::Value& previous,
                                         const core::json::Value& next);

// One entry of the per-speaker map `map_name` under its new label, or none when the label has no
// counterpart. A default name ("Speaker 1") of `speaker_names` without an override follows the label.
std::optional<std::pair<std::string, core::json::Value>> rename_speaker_entry(const LabelMapper& mapper,
                                                                              std::string_view map_name,
                                                                              const core::json::Value& memo,
                                                                              std::string_view label,
                                                                              const core::json::Value& value);

struct SpeakerCarryOver {
  const core::json::Value& request;
  const core::json::Value& previous;
  const core::json::Value& next;
};

// Rebuilds `speaker_names` and `speaker_name_overrides` in place; returns the carried identities.
core::json::Value apply_speaker_names(core::json::Value& memo, const SpeakerCarryOver& context);

}  // namespace pipeline
