#pragma once
// Live translation phrases in transcript-segment form, and the translated segments they give when
// the processed transcript still equals what was said live. Used when a live draft is adopted.
#include <optional>
#include <vector>

#include "core/json.h"

namespace translation {

// The phrase at `position` as a transcript segment; with `use_pending` a phrase whose pending
// text differs from its settled text shows the pending text and times, without a speaker.
core::json::Value live_phrase_segment(const core::json::Value& phrase, uint64_t position, bool use_pending);

// One translated segment per memo segment, built from the live phrases, or nothing unless every
// memo segment pairs with a non-blank live segment of the snapshot, is covered exactly by ready
// phrases, and every phrase is used.
std::optional<std::vector<core::json::Value>> live_bilingual_segments(const core::json::Value& memo,
                                                                      const core::json::Value& snapshot,
                                                                      const core::json::Value& phrases);

}  // namespace translation
