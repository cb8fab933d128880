#pragma once
// The second ranking of a multimodal turn orders every item, media views as media, by similarity
// to the question; the merge below takes its best into the passages: every attached item, then at
// most one view of each of 6 media families and 3 other items from the top.
#include <cstddef>
#include <vector>

#include "core/json.h"

namespace ask_ai_multimodal {

inline constexpr size_t kMergedMediaFamilies = 6;
inline constexpr size_t kMergedOtherItems = 3;

// Appends to `passages`; duplicates are left for the media plan to remove.
void add_supplementary_passages(std::vector<size_t>& passages, const std::vector<size_t>& evidence,
                                const std::vector<core::json::Value>& items);

}  // namespace ask_ai_multimodal
