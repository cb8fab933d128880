#pragma once
// The meeting queries' work, callable with a test's process table and stream source.
#include <nlohmann/json.hpp>

#include "input_activity.h"
#include "processes.h"

namespace capture {

// Running meeting applications: processes with a key, without the helper processes that share
// their parent's executable.
std::vector<ProcessInfo> running_meeting_apps(ProcessTable& table);
nlohmann::json observe_meeting_apps(ProcessTable& table, ActivitySource& source);
nlohmann::json available_meeting_apps(ProcessTable& table);
nlohmann::json meeting_diagnostics(ProcessTable& table);

}  // namespace capture
