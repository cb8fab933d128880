/*
 * Reports one event twice under the same normalized level: first as a line on standard error, then
 * as a journal record that also takes the fields.
 */
#include "processing_progress/log_event.h"

#include <cstdio>
#include <string>

#include "core/journal.h"

namespace processing_progress {

std::string_view normalize_log_level(std::string_view level) {
  if (level == "warn" || level == "warning") return "warn";
  if (level == "debug") return "debug";
  if (level == "error") return "error";
  return "info";
}

void emit_log_event(std::string_view level, std::string_view module, std::string_view event, nlohmann::json fields) {
  const std::string_view normalized = normalize_log_level(level);
  std::string line;
  // Brackets, separators and newline take 6 bytes and the longest level 5, so 12 spare bytes avoid
  // a second allocation.
  line.reserve(module.size() + event.size() + 12);
  line.append("[").append(module).append("] ").append(normalized).append(": ").append(event).append("\n");
  // One fwrite holds the stream's lock for the whole line, so concurrent lines never interleave.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  runtime_journal::record_at_level(module, event, std::move(fields), normalized);
}

}  // namespace processing_progress
