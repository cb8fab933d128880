/*
 * Forwards the program's calls to the process-wide update service and supplies an answer when
 * there is none. Actions go through on_update_service, which looks the service up on each call and
 * turns its absence into an error. The status and the exit questions have no error to return, so
 * each picks its own default. No state is kept here; locking is left to the service.
 */
#include "updates/updates.h"

#include "updates/helper_files.h"
#include "updates/update_files.h"

namespace updates {

namespace {

// Runs `action` on the set-up service, or answers that there is none yet.
template <class F>
core::Result<core::json::Value> on_update_service(F&& action) {
  UpdateService* svc = update_service();
  // The same text serves as both arguments of the failure.
  if (!svc) return core::fail(kUpdateStateUnavailable, kUpdateStateUnavailable);
  return action(*svc);
}

}  // namespace

core::json::Value current_update_status() {
  UpdateService* svc = update_service();
  return svc ? svc->current_status() : idle_update_status_json();
}

core::Result<core::json::Value> start_update_check() {
  return on_update_service([](UpdateService& s) { return s.run_update_check(); });
}

// Passes false for `automatic`: this is the requested preparation, not the one that follows a
// check.
core::Result<core::json::Value> prepare_update() {
  return on_update_service([](UpdateService& s) { return s.prepare_update(false); });
}

core::Result<core::json::Value> cancel_update_download() {
  return on_update_service([](UpdateService& s) { return s.cancel_update(); });
}

core::Result<core::json::Value> claim_update_notice(const std::string& version) {
  return on_update_service([&](UpdateService& s) { return s.claim_update_notice(version); });
}

core::Result<core::json::Value> answer_update_prompt(const core::json::Value& body) {
  return on_update_service([&](UpdateService& s) { return s.record_prompt_event(body); });
}

core::Result<core::json::Value> set_update_preferences(const core::json::Value& body) {
  return on_update_service([&](UpdateService& s) { return s.set_update_preferences(body); });
}

// The service method returns a plain value; the lambda's return type wraps it, so the one error
// possible here is the missing service.
core::Result<core::json::Value> stop_update_handoff() {
  return on_update_service([](UpdateService& s) -> core::Result<core::json::Value> { return s.stop_update_handoff(); });
}

core::Result<core::json::Value> acknowledge_update_restart(const std::string& request_id,
                                                           const std::string& operation_id, bool approved) {
  return on_update_service([&](UpdateService& s) -> core::Result<core::json::Value> {
    return s.acknowledge_update_restart(request_id, operation_id, approved);
  });
}

// Without a service the answer is true, so a failed or skipped set-up cannot keep the program from
// closing; the two questions below answer false.
bool allow_app_exit() {
  UpdateService* svc = update_service();
  return svc == nullptr || svc->allow_app_exit();
}

bool install_runs_at_quit() {
  UpdateService* svc = update_service();
  return svc != nullptr && svc->install_runs_at_quit();
}

bool exit_for_update_pending() {
  UpdateService* svc = update_service();
  return svc != nullptr && svc->exit_for_update_pending();
}

// Asks about the directory, not the service, so the answer does not depend on set-up.
bool update_install_in_progress(const std::filesystem::path& data_dir) { return update_helper_busy(data_dir); }

}  // namespace updates
