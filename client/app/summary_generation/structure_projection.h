#pragma once
// The `structure` block of a summary document: the overview cards, the key points of the
// general-summary template (cited statements trimmed back to whole sentences, exact repeats
// dropped, repeats about one topic or one moment merged only when no protected fact is lost),
// fixed markers and source metrics.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "summary_generation/local_completion.h"

namespace summary_generation {

// The structure object; null when the general-summary key points do not account for the
// sections; or "Processing cancelled" / a failed status update.
core::Result<core::json::Value> project_document_structure(const core::json::Value& document, const core::json::Value& sections,
                                                           uint64_t action_count, std::vector<core::json::Value> cards,
                                                           const std::atomic<int>& cancel, const SummaryStatusSink& status);

// The text cut back to its last complete sentence when it ends as a fragment; nothing when a
// fragment holds no sentence end.
std::optional<std::string> complete_detail(std::string_view text);

bool structure_covers_sections(const core::json::Value& sections, const core::json::Value& structure);

}  // namespace summary_generation
