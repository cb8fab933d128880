#pragma once
// Mind maps written by the local model: the tree is rebuilt with bounded depth, breadth and label
// length, and citations of segments that do not exist are dropped (model output is not trusted).
// Also the request of a mind-map job and the transcript parts it sends to the model.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace pipeline {

inline constexpr size_t kMindMapLabelChars = 180;
inline constexpr size_t kMindMapBranches = 8;
inline constexpr size_t kLocalContextBudget = 12000;

inline constexpr std::string_view kSummaryChangedBeforeMindMap =
    "The selected summary changed before generation. Try again using its current version.";
inline constexpr std::string_view kSaveSummaryFirst = "Save summary content before generating its mind map";
inline constexpr std::string_view kSegmentOverBudget =
    "A transcript segment exceeds the local context budget. Split it before generating notes.";

using SegmentIdSet = std::set<uint64_t>;

// Never fails: any value (null, a text, ...) becomes a node.
core::json::Value parse_mind_map_nodes(const core::json::Value& node, const SegmentIdSet& valid, int depth);
// Non-negative integer ids of the valid set, first occurrence only, in the given order.
core::json::Value filter_segment_ids(const core::json::Value& ids, const SegmentIdSet& valid);

// Fills the request of a mind-map job from the selected summary document.
core::Status prepare_mind_map_job(core::json::Value& request, const core::json::Value& document,
                                  std::optional<uint64_t> expected_revision);

// The display name of a speaker id given its assigned name and the label locale.
using SpeakerDisplayName =
    std::function<std::string(const std::optional<std::string>& assigned, std::string_view id, std::string_view locale)>;

// Transcript lines of the eligible segments packed into parts of at most the context budget.
// Segments present but none eligible give no part; no segments give one empty part.
core::Result<std::vector<std::string>> build_mind_map_transcript_parts(const core::json::Value& segments,
                                                                       const core::json::Value& speaker_names,
                                                                       std::string_view locale,
                                                                       const SpeakerDisplayName& display_name);

}  // namespace pipeline
