#pragma once
// Which memo statuses mean that processing is running or waiting in the queue.
#include <string_view>

namespace pipeline {

// True for "queued", "checking", "diarizing", "summarizing" and "transcribing".
bool is_busy_status(std::string_view status);

}  // namespace pipeline
