#pragma once
// Rebuilding a summary document from an answer that stopped mid-document: the longest prefix that
// ends right after a complete item is closed and parsed, and only complete items are kept.
#include <optional>
#include <string_view>

#include "core/json.h"

namespace summary_generation {

// At most this many checkpoints (ends of complete items) are kept, the newest ones.
inline constexpr size_t kMaxSalvageCheckpoints = 64;

inline constexpr std::string_view kItemsRecoveredIssue =
    "Incomplete model document; only complete generated items were retained";
inline constexpr std::string_view kItemsRecoveredKind = "document_items_recovered";

// The rebuilt document (labelled with `recovery_issue` and `_recovery_kind`), or nothing. Never
// fails loudly; nesting deeper than the JSON reader takes ends the scan where it stands.
std::optional<core::json::Value> salvage_complete_items(std::string_view text);

// Keep filters over arrays of a rebuilt document; order of the rest is kept.
void retain_complete_sections(core::json::Value& sections);
void retain_complete_items(core::json::Value& items);
void retain_complete_points(core::json::Value& points);
void retain_complete_todos(core::json::Value& todos);

}  // namespace summary_generation
