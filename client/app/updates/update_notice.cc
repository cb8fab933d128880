// What the user has seen of an update: the notice claim and the reports of the update prompt.
#include <algorithm>

#include "core/journal.h"
#include "core/uuid.h"
#include "updates/handoff_files.h"
#include "updates/update_files.h"
#include "updates/update_service.h"

namespace updates {

using core::json::Value;

namespace {

std::unexpected<core::Error> notice_fail(const char* c) { return core::fail(c, c); }

struct PromptAction {
  std::string_view action;
  std::string_view event;
  bool needs_optional = false;  // refused for a forced update
  bool needs_ready = false;     // only while the update is install-ready
};

constexpr PromptAction kPromptActions[] = {
    {"shown", "update_prompt_shown", false, false},
    {"dismissed", "update_prompt_dismissed", true, false},
    {"work_task_stop", "update_work_task_stop_requested", false, false},
    {"work_recording_stop", "update_work_recording_stop_requested", false, false},
    {"work_stop_started", "update_work_stop_started", false, true},
    {"work_stop_completed", "update_work_stop_completed", false, false},
    {"work_stop_failed", "update_work_stop_failed", false, false},
};

}  // namespace

core::Result<Value> UpdateService::claim_update_notice(const std::string& version) {
  bool claimed = false;
  {
    std::lock_guard lock(status_mu_);
    StatusState& s = state_;
    const bool possible = s.status.last_checked_at && !s.status.forced && s.candidate &&
                          s.candidate->version == version &&
                          std::find(s.prompted_versions.begin(), s.prompted_versions.end(), version) ==
                              s.prompted_versions.end();
    if (possible) {
      const std::filesystem::path path = updates_dir_ / "preferences-v1.json";
      auto prefs = read_update_preferences(path);
      core::Status written = prefs ? core::Status() : core::Status(notice_fail(kUpdateStateUnavailable));
      if (prefs) {
        auto& list = prefs->prompted_versions;
        if (std::find(list.begin(), list.end(), version) != list.end()) {
          s.prompted_versions = list;
        } else {
          list.push_back(version);
          written = save_update_preferences(path, *prefs);
          if (written) {
            s.prompted_versions = list;
            claimed = true;
          }
        }
      }
      if (!written) {
        runtime_journal::record("updates", "update_notice_failed",
                                {{"operation_id", json_from_optional_string(s.status.operation_id)},
                                 {"target_version", version},
                                 {"stage", "write"},
                                 {"update_error", kUpdateStateUnavailable}});
        return notice_fail(kUpdateStateUnavailable);
      }
    }
    if (claimed) journal_status(s, "update_notice_claimed");
  }
  Value status = current_status();
  status["notice_claimed"] = claimed;
  return status;
}

core::Result<Value> UpdateService::record_prompt_event(const Value& body) {
  std::lock_guard lock(status_mu_);
  const UpdateStatus& st = state_.status;
  const Value& version = core::json::member(body, "version");
  if (!st.last_checked_at) return notice_fail("update_candidate_mismatch");
  if (st.target_version ? (version.is_string() && version.get<std::string>() != *st.target_version)
                        : version.is_string())
    return notice_fail("update_candidate_mismatch");
  const Value& action = core::json::member(body, "action");
  const PromptAction* found = nullptr;
  if (action.is_string())
    for (const auto& a : kPromptActions)
      if (a.action == action.get<std::string>()) found = &a;
  if (!found || (found->needs_optional && st.forced) || (found->needs_ready && !st.install_ready))
    return notice_fail("update_response_invalid");
  Value fields{{"operation_id", json_from_optional_string(st.operation_id)},
               {"target_version", json_from_optional_string(st.target_version)},
               {"forced", st.forced},
               {"install_ready", st.install_ready}};
  if (found->event.starts_with("update_work_")) {
    for (const char* key : {"memo_id", "task_id"}) {
      const Value& id = core::json::member(body, key);
      if (id.is_string() && core::canonical_uuid(id.get<std::string>())) fields[key] = id;
    }
  }
  runtime_journal::record("updates", found->event, fields);
  return Value{{"ok", true}};
}

}  // namespace updates
