#pragma once
// One leveled event, as a short line on standard error and as a runtime-journal record.
#include <string_view>

#include <nlohmann/json.hpp>

namespace processing_progress {

// "warn" and "warning" give "warn"; "info", "debug" and "error" stay; anything else is "info".
std::string_view normalize_log_level(std::string_view level);

// Writes "[module] level: event\n" to standard error (never the fields), then the journal record
// at that level. Never fails towards the caller.
void emit_log_event(std::string_view level, std::string_view module, std::string_view event, nlohmann::json fields);

}  // namespace processing_progress
