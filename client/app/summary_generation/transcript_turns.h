#pragma once
// The transcript as the summary job reads it: summary-eligible sources only, speaker turns as
// "[S{id}] {speaker}: {text}" lines (consecutive segments of one speaker merged while the line is
// short), the points limit from the recording length, and the output budget of each source part's
// action-item call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "summary_generation/chunk_planning.h"

namespace summary_generation {

// A non-empty source list in which every source is marked not summary-eligible.
bool all_sources_unintelligible(const core::json::Value& request);

struct Turns {
  TurnSet set;
  uint64_t split_turn_count = 0;
};

// The display name of a speaker label given its `speaker_names` entry (when a string).
using TurnSpeakerName = std::function<std::string(std::string_view label, const std::optional<std::string>& given)>;

core::Result<Turns> build_turns(const core::json::Value& request, const TurnSpeakerName& display_name);

// ceil(max(duration / 60, 0) / 3) within [6, 12].
uint64_t max_items_for(double duration_seconds);
double latest_segment_end(const core::json::Value& segments);

struct ActionBudget {
  uint64_t prompt_tokens = 0;
  uint64_t max_tokens = 1;
  bool clamped = false;
  std::string reason;
};

// `counted`: the prompt's token count when the tokenizer gave one; `estimate`: the plan's token
// estimate of the part (0 when none).
ActionBudget action_item_budget(uint64_t window, std::optional<uint64_t> counted, uint64_t prompt_bytes, uint64_t estimate);

}  // namespace summary_generation
