#pragma once
// Which memo statuses mean that processing is running or waiting in the queue, and the step the
// move to Trash leaves.
#include <string_view>

namespace pipeline {

// True for "queued", "checking", "diarizing", "summarizing" and "transcribing".
bool is_busy_status(std::string_view status);

// The step of a recording whose work the move to Trash stopped (its status then "cancelled").
inline constexpr std::string_view kMovedToTrashStep = "Moved to Trash";

}  // namespace pipeline
