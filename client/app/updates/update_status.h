#pragma once
// The one object through which the front end sees the update service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace updates {

struct UpdateStatus {
  bool supported = true;
  std::string state = "idle";
  std::optional<std::string> target_version;
  std::optional<std::string> release_notes;
  bool notice_pending = false;
  std::optional<uint64_t> size_bytes;
  uint64_t downloaded_bytes = 0;
  std::optional<double> progress;
  std::string reason_code = "idle";
  std::optional<std::string> error_code;
  bool auto_update_enabled = false;
  bool forced = false;
  bool install_ready = false;
  bool can_install = false;
  bool auto_install_supported = false;
  std::string helper_capability = "missing";
  std::optional<uint32_t> helper_schema_version;
  std::vector<std::string> blocked_reasons;
  std::optional<std::string> update_url;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> operation_id;
};

// All 26 members, absent values as null; members sorted by name like every object of the program.
core::json::Value update_status_json(const UpdateStatus& status);

core::json::Value json_from_optional_string(const std::optional<std::string>& text);

// The four work blockers, in their fixed order: "recording", "recorder_active", "pipeline_active",
// "queued_work".
void drop_work_blockers(std::vector<std::string>& reasons);
// Without "recording", "queued_work" and "pipeline_active" when running work may be interrupted.
std::vector<std::string> filter_blocking_reasons(std::vector<std::string> reasons, bool drop);

}  // namespace updates
