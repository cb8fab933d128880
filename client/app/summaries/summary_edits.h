#pragma once
// The user's edit of a stored summary document: title and text under a revision check.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace summaries {

inline constexpr std::string_view kRevisionConflict = "This summary changed. Reopen it before saving your edits.";
inline constexpr std::string_view kTitleLength = "Title must contain 1–200 characters";
inline constexpr std::string_view kInvalidSummaryText = "Invalid summary text";
inline constexpr size_t kMaxEditedMarkdownBytes = 1'000'000;
inline constexpr size_t kMaxTitleChars = 200;

// Runs on the writer inside the caller's transaction; on success the memo's `summaries` and
// `selected_summary_id` are reloaded. Every check runs before anything is written.
core::Status update_summary(storage::Connection& conn, core::json::Value& memo, std::string_view summary_id,
                            const core::json::Value& request);

// True when the new text differs from the stored one only by ticked or unticked task boxes.
bool is_checkbox_toggle_edit(std::string_view stored, std::string_view edited);

// Marks a structure record of version 1 to 3 stale; true when it did.
bool mark_structure_stale(core::json::Value& document);

}  // namespace summaries
