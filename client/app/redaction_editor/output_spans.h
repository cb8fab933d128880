#pragma once
// Where each candidate of a block ends up in the block's final text: replaced by a protection, kept,
// changed by the user's edit, only partly left, or deleted. The final text is tied to the automatic
// copy by the edit's per-character origins; a candidate that cannot be placed for sure is listed
// as unmapped instead of being highlighted in the wrong place. Nothing here fails.
#include <cstdint>
#include <optional>
#include <span>

#include "core/json.h"

namespace redaction_editor {

// "partial" 4, "edited" 3, "replacement" 2, "kept" 1, anything else 0.
int output_status_rank(const core::json::Value& status);

// One span over [output_start, output_end) for all of `spans`: their ids sorted and unique, the
// outermost source bounds, the strongest status (the last of equal rank). Nothing for no spans.
std::optional<core::json::Value> merge_output_spans(std::span<const core::json::Value> spans, uint64_t output_start,
                                                    uint64_t output_end);

// Sets the block's `output_spans` and `unmapped_candidate_ids`. The block carries original,
// automatic, text, surface, source_start, source_end and source_hash; `edit` is its draft edit or
// null; `applied` are the applied spans of the automatic copy, `auto_ok` whether it succeeded.
void build_output_spans(core::json::Value& block, const core::json::Value* edit,
                        std::span<const core::json::Value> candidates, std::span<const core::json::Value> applied,
                        bool auto_ok);

}  // namespace redaction_editor
