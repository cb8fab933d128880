/*
 * Registers a spawned child with the orphan reaper and turns a failed registration into a journal
 * entry. The entry carries only a fixed word for the kind of failure, not the error's own text.
 */
#include "local_ai_runtime/orphan_records.h"

#include <nlohmann/json.hpp>

#include "core/journal.h"
#include "local_runtime_orphans/reaper.h"

namespace local_ai_runtime {

// The first match wins, so the order decides mixed cases: code "invalid_data" with "Permission
// denied" in its message gives "permission", not "malformed".
std::string_view orphan_record_reason(const core::Error& error) {
  const std::string& m = error.message;
  const std::string& code = error.reason_code;
  if (code == "not_found" || m.find("No such file") != std::string::npos) return "not_found";
  if (m.find("Permission denied") != std::string::npos) return "permission";
  if (code == "invalid_data" || m.starts_with("invalid data")) return "malformed";
  if (m.find("No space") != std::string::npos) return "disk_full";
  if (m.find("not supported") != std::string::npos) return "unsupported";
  return "other";
}

void journal_orphan_record_failure(const core::Error& error) {
  runtime_journal::record_at_level(
      "local-ai", "orphan_record_failed",
      nlohmann::json{{"outcome", "failed"}, {"reason_code", std::string(orphan_record_reason(error))}}, "warn");
}

void record_child_for_reaping(pid_t pid) {
  if (auto recorded = local_runtime_orphans::register_child(pid); !recorded) journal_orphan_record_failure(recorded.error());
}

}  // namespace local_ai_runtime
