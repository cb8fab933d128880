/*
 * Builds the front end's JSON object from an UpdateStatus and strips names from blocker lists.
 * Both parts are free functions without shared state or locks, so a caller that passes a guarded
 * status has to hold its lock during the call. The two name tables below decide what each filter
 * removes.
 */
#include "updates/update_status.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "updates/handoff_files.h"

namespace updates {

using core::json::Value;

Value json_from_optional_string(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value update_status_json(const UpdateStatus& s) {
  Value v = Value::object();
  v["supported"] = s.supported;
  v["state"] = s.state;
  v["current_version"] = kRunningVersion;
  v["target_version"] = json_from_optional_string(s.target_version);
  v["release_notes"] = json_from_optional_string(s.release_notes);
  v["notice_pending"] = s.notice_pending;
  v["size_bytes"] = s.size_bytes ? Value(*s.size_bytes) : Value(nullptr);
  v["downloaded_bytes"] = s.downloaded_bytes;
  v["progress"] = s.progress ? Value(*s.progress) : Value(nullptr);
  v["reason_code"] = s.reason_code;
  v["error_code"] = json_from_optional_string(s.error_code);
  v["auto_update_enabled"] = s.auto_update_enabled;
  v["forced"] = s.forced;
  v["install_ready"] = s.install_ready;
  v["can_install"] = s.can_install;
  v["auto_install_supported"] = s.auto_install_supported;
  v["helper_capability"] = s.helper_capability;
  v["helper_schema_version"] = s.helper_schema_version ? Value(*s.helper_schema_version) : Value(nullptr);
  v["blocked_reasons"] = s.blocked_reasons;
  v["update_url"] = json_from_optional_string(s.update_url);
  v["update_channel"] = kUpdateChannel;
  // Always null, like `offline_until` and `not_after`: UpdateStatus has no field for them, yet the
  // keys stay in the object.
  v["policy_revision"] = nullptr;
  v["last_checked_at"] = json_from_optional_string(s.last_checked_at);
  v["offline_until"] = nullptr;
  v["not_after"] = nullptr;
  v["operation_id"] = json_from_optional_string(s.operation_id);
  return v;
}

namespace {

constexpr std::array<std::string_view, 4> kWorkBlockers = {"recording", "recorder_active", "pipeline_active",
                                                           "queued_work"};
// "recorder_active" is left out on purpose of the filter: it still blocks when work may be
// interrupted.
constexpr std::array<std::string_view, 3> kInterruptible = {"recording", "queued_work", "pipeline_active"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, const std::string& r) {
  return std::find(names.begin(), names.end(), r) != names.end();
}

}  // namespace

// Removes by name and keeps the order of the rest; a reason outside the table stays.
void drop_work_blockers(std::vector<std::string>& reasons) {
  std::erase_if(reasons, [](const std::string& r) { return listed(kWorkBlockers, r); });
}

// Works on its own copy of the list. With `drop`, {"recording", "recorder_active"} becomes
// {"recorder_active"}; without it the list comes back unchanged.
std::vector<std::string> filter_blocking_reasons(std::vector<std::string> reasons, bool drop) {
  if (drop) std::erase_if(reasons, [](const std::string& r) { return listed(kInterruptible, r); });
  return reasons;
}

}  // namespace updates
