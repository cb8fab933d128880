// The restart that installs an update: the request to the front end, the user's answer, the
// approval marker that releases the waiting helper, and the exit gate.
#include <system_error>

#include "core/journal.h"
#include "core/uuid.h"
#include "updates/helper_files.h"
#include "updates/update_files.h"
#include "updates/update_service.h"

namespace updates {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

Value reply(bool accepted, bool stopped) { return Value{{"accepted", accepted}, {"stopped", stopped}}; }

}  // namespace

bool UpdateService::request_update_restart(const std::string& reason, bool interrupt_work) {
  Value payload;
  {
    std::lock_guard restart(restart_mu_);
    if (restart_.exit_allowed || !restart_.helper) return false;
    if (restart_.request) return true;
    std::lock_guard lock(status_mu_);
    StatusState& s = state_;
    if (!s.status.operation_id) return false;
    restart_.request = RestartRequest{.request_id = core::new_uuid_v4(),
                                      .operation_id = *s.status.operation_id,
                                      .deadline = options_.clock->mono_now() + kRestartAnswerTime,
                                      .reason = reason,
                                      .interrupt_work = interrupt_work};
    s.operation_in_flight = true;
    s.status.state = "waiting";
    s.status.reason_code = "waiting_for_restart";
    s.status.can_install = false;
    journal_status(s, "update_restart_requested");
    payload = Value{{"request_id", restart_.request->request_id},
                    {"operation_id", restart_.request->operation_id},
                    {"reason", reason},
                    {"interrupt_work", interrupt_work}};
  }
  // Only the main window shows the prompt: another window's page must not answer for the user.
  return options_.ports.emit && options_.ports.emit(kMainWindow, kRestartEvent, payload);
}

bool UpdateService::helper_ready_for(const std::string& version) {
  auto h = read_helper_state(handoff_dir());
  return h && (h->state == "ready" || h->state == "waiting_for_main_exit") && h->target_version == version &&
         h->current_version == kRunningVersion;
}

bool UpdateService::restart_safe_point(RestartRecord& record) {
  if (!draining()) return false;
  const bool interrupt = record.request && record.request->interrupt_work;
  if (!filter_blocking_reasons(blockers(), interrupt).empty()) return false;
  if (!record.helper) return false;
  auto exited = probe_update_helper(*record.helper);
  if (!exited || *exited) return false;
  std::string version;
  {
    std::lock_guard lock(status_mu_);
    const StatusState& s = state_;
    if (!s.operation_in_flight || !s.status.install_ready || s.status.state != "waiting" || !record.request ||
        !s.status.operation_id || record.request->operation_id != *s.status.operation_id || !s.candidate)
      return false;
    version = s.candidate->version;
  }
  return helper_ready_for(version);
}

Value UpdateService::acknowledge_update_restart(const std::string& request_id, const std::string& operation_id,
                                                bool approved) {
  std::lock_guard restart(restart_mu_);
  RestartRecord& r = restart_;
  bool install_ready = false;
  std::string expected_version;
  {
    std::lock_guard lock(status_mu_);
    if (!r.request || r.request->acknowledged || r.request->request_id != request_id ||
        r.request->operation_id != operation_id || state_.status.operation_id != operation_id)
      return reply(false, false);
    install_ready = state_.status.install_ready;
    expected_version = state_.candidate ? state_.candidate->version : std::string();
  }
  const bool expired = options_.clock->mono_now() >= r.request->deadline;
  const bool quit_unready = r.request->reason == "quit" && !install_ready;
  auto refuse = [&](bool deferred) {
    const bool stopped = fail_update(r, kUpdateInstallBlocked, "update_restart_blocked");
    if (deferred) set_draining(false);
    return reply(false, stopped);
  };
  const bool running = r.helper && probe_update_helper(*r.helper).value_or(true) == false;
  if (install_ready && running) {
    auto h = read_helper_state(handoff_dir());
    const bool matches = h && (h->state == "ready" || h->state == "waiting_for_main_exit") &&
                         h->target_version == expected_version && h->current_version == kRunningVersion;
    if (!approved) {
      if (expired || !matches) return refuse(true);
      std::error_code ec;
      fs::remove(handoff_dir() / kApprovalName, ec);
      if (ec && ec != std::errc::no_such_file_or_directory) return refuse(true);
      r.request.reset();
      set_draining(false);
      std::lock_guard lock(status_mu_);
      StatusState& s = state_;
      s.operation_in_flight = false;
      s.status.state = "ready";
      s.status.reason_code = "waiting_for_restart";
      s.status.error_code.reset();
      s.status.can_install = s.status.auto_install_supported && r.helper.has_value();
      (void)save_update_state(s);
      journal_status(s, "update_restart_deferred");
      Value v = reply(false, false);
      v["deferred"] = true;
      return v;
    }
    if (expired) return refuse(false);
  } else if (!approved || expired) {
    return refuse(!approved);
  }
  const bool interrupt = r.request->interrupt_work;
  if (!filter_blocking_reasons(blockers(), interrupt).empty()) return refuse(false);
  auto drain = [&](bool for_interrupt) {
    return options_.ports.begin_update_drain ? options_.ports.begin_update_drain(for_interrupt)
                                             : std::vector<std::string>{};
  };
  if (quit_unready) {
    const bool stopped = fail_update(r, "update_download_cancelled", "update_restart_blocked");
    bool drained = false;
    if (stopped && drain(false).empty()) {
      r.restart_approved = r.quit_approved = true;
      drained = true;
    }
    return reply(stopped && drained, stopped);
  }
  if (!drain(interrupt).empty() || !restart_safe_point(r)) {
    const bool stopped = fail_update(r, kUpdateInstallBlocked, "update_restart_blocked");
    return reply(false, stopped);
  }
  if (!write_update_file_atomic(handoff_dir() / kApprovalName, "1")) {
    const bool stopped = fail_update(r, kUpdateStateUnavailable, "update_restart_blocked");
    return reply(false, stopped);
  }
  r.request->acknowledged = true;
  r.interrupt_approved = interrupt;
  r.restart_approved = true;
  {
    std::lock_guard lock(status_mu_);
    if (interrupt) journal_status(state_, "update_work_interrupt_approved");
    journal_status(state_, "update_restart_approved");
  }
  return reply(true, false);
}

bool UpdateService::allow_app_exit() {
  std::unique_lock restart(restart_mu_);
  RestartRecord& r = restart_;
  if (r.exit_allowed) return true;
  if (!r.restart_approved) {
    if (!r.helper && !update_lock_held(handoff_dir())) {
      ++r.generation;
      r.exit_allowed = true;
      return true;
    }
    bool install_ready = false;
    {
      std::lock_guard lock(status_mu_);
      install_ready = state_.status.install_ready;
    }
    restart.unlock();
    if (install_ready && !blockers().empty()) return false;
    if (!request_update_restart("quit", false)) fail_update_locked(kUpdateInstallBlocked, "update_restart_blocked");
    return false;
  }
  r.restart_approved = false;
  const bool ok_request = r.request && r.request->acknowledged && options_.clock->mono_now() < r.request->deadline;
  size_t blocking = 1;
  if (r.quit_approved && draining()) blocking = blockers().size();
  if (blocking == 0 || (ok_request && restart_safe_point(r))) {
    r.request.reset();
    r.exit_allowed = true;
    return true;
  }
  (void)fail_update(r, kUpdateInstallBlocked, "update_restart_blocked");
  return false;
}

UpdateService::InstallGate UpdateService::install_gate() {
  std::lock_guard restart(restart_mu_);
  std::lock_guard lock(status_mu_);
  const UpdateStatus& st = state_.status;
  return {.install_allowed = st.install_ready && st.auto_install_supported && st.state == "ready" &&
                             !state_.operation_in_flight && restart_.helper.has_value() && !restart_.exit_allowed,
          .operation_id = st.operation_id};
}

void UpdateService::record_install_blocked(const std::vector<std::string>& reasons) {
  std::lock_guard lock(status_mu_);
  state_.status.reason_code = "safe_point_blocked";
  state_.status.blocked_reasons = reasons;
  state_.status.error_code = kUpdateInstallBlocked;
  state_.status.can_install = false;
  journal_status(state_, "update_install_blocked");
}

void UpdateService::journal_event(std::string_view event) {
  std::lock_guard lock(status_mu_);
  journal_status(state_, event);
}

bool UpdateService::install_runs_at_quit() {
  std::lock_guard restart(restart_mu_);
  return restart_.exit_allowed && restart_.helper.has_value();
}

bool UpdateService::exit_for_update_pending() {
  std::lock_guard restart(restart_mu_);
  const RestartRecord& r = restart_;
  return r.interrupt_approved &&
         (r.exit_allowed || (r.request && r.request->acknowledged && r.request->interrupt_work));
}

}  // namespace updates
