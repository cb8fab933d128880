#pragma once
// Ties the action items of one source part's answer to the transcript lines they most likely
// come from: drops no-action statements and repeats (across the whole run), scores every line of
// the part by shared tokens, owner and due, and returns at most 30 items with their citations and
// owner/due evidence. Pure computation; never fails.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json.h"
#include "summary_generation/action_item_reader.h"

namespace summary_generation {

inline constexpr size_t kMaxActionItemsPerPart = 30;

struct SourceSegment {
  std::string speaker;
  std::string text;
  uint64_t id = 0;
};

using CitationMap = std::map<uint64_t, std::vector<uint64_t>>;

// The run-wide state of the grounding, shared by all source parts of one summary.
struct GroundingTally {
  std::unordered_set<std::string> keys;
  uint64_t candidate_count = 0;
  uint64_t dropped_count = 0;
  uint64_t uncited_count = 0;
};

// The display name of a speaker label given the part's `speaker_names` object.
using SpeakerDisplayName = std::function<std::string(std::string_view label, const core::json::Value& speaker_names)>;

struct GroundedItems {
  std::vector<core::json::Value> items;
  uint64_t list_item_count = 0;
  uint64_t table_item_count = 0;
  uint64_t restated_count = 0;
  uint64_t field_block_count = 0;
};

GroundedItems ground_action_items(std::string_view answer, const std::vector<SourceSegment>& segments,
                                  const CitationMap& citations, const core::json::Value& part_context,
                                  const std::map<uint64_t, std::string>& recording_texts, GroundingTally& tally,
                                  const SpeakerDisplayName& display_name);

// Words of letters and digits; CJK words cut into character pairs; stop words dropped; stemmed.
std::set<std::string> match_tokens(std::string_view text);

}  // namespace summary_generation
