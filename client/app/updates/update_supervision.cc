// Following the update helper: one supervision step turns its state file into the status, and the
// recovery turns what a helper of an earlier run left behind into the status at start-up.
#include <sys/stat.h>

#include <cmath>
#include <system_error>

#include "core/uuid.h"
#include "updates/helper_files.h"
#include "updates/private_directory.h"
#include "updates/update_files.h"
#include "updates/update_service.h"

namespace updates {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link does not count, even one that points to a regular file; a missing
// path gives false.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_ready_state(const std::string& s) { return s == "ready" || s == "waiting_for_main_exit"; }

enum class Outcome { NotOurs, Recovering, Interrupted, DownloadFailed, Succeeded, InstallFailed, RecoveryFailed };

// Judges a helper's last state by the version pair, its lock and the approval; the order of the
// tests matters. Example: a helper went from 1.1.0 to 1.2.0 and reports "succeeded". If 1.2.0 is
// running, that is Succeeded; if 1.1.0 is still running, it is RecoveryFailed.
Outcome recovery_outcome(const State& h, bool active, bool approved) {
  if (h.current_version != kRunningVersion && h.target_version != kRunningVersion) return Outcome::NotOurs;
  // A held lock means the helper is still at work, except after "succeeded", which is judged at
  // once.
  if (active && h.state != "succeeded") return Outcome::Recovering;
  const bool install_error = h.error && (*h.error == "update_install_failed" || *h.error == "update_relaunch_failed");
  if (h.state == "succeeded") return h.target_version == kRunningVersion ? Outcome::Succeeded : Outcome::RecoveryFailed;
  if (h.state == "rollback") return Outcome::InstallFailed;
  if (h.state == "failed") {
    // A failure counts as an install failure once the restart was approved or the error itself
    // names the install or relaunch step; otherwise the running version decides.
    if (approved || install_error) return Outcome::InstallFailed;
    return h.target_version == kRunningVersion ? Outcome::RecoveryFailed : Outcome::DownloadFailed;
  }
  if (h.state == "installing" || h.state == "relaunching") return Outcome::RecoveryFailed;
  // What remains are states before the install, such as "verifying", and unknown ones: nothing was
  // replaced as far as the state tells, so the update can be offered again.
  return Outcome::Interrupted;
}

}  // namespace

// Reads the hand-off directory first, then takes the status lock for the whole evaluation. It runs
// again on each supervision step while the state is "recovering", so it must do nothing when the
// helper's state has not moved.
void UpdateService::recover_interrupted_update() {
  const fs::path dir = handoff_dir();
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present and goes on
  // to the directory check.
  if (!fs::exists(fs::symlink_status(dir, ec))) return;
  // This must stay ahead of the status lock: fail_update_locked takes the restart lock, which
  // comes first in the lock order.
  if (!prepare_private_directory(dir, false)) {
    fail_update_locked(kUpdateStateUnavailable, "update_recovery_result");
    return;
  }
  auto helper = read_helper_state(dir);
  const bool active = update_lock_held(dir);
  std::lock_guard lock(status_mu_);
  StatusState& s = state_;
  UpdateStatus& st = s.status;
  if (!helper) {
    // Without a readable state file there is something to settle only if a recovery was already
    // under way.
    if (st.state != "recovering") return;
    if (!active) {
      st.state = "failed";
      st.reason_code = "recovery_failed";
      s.operation_in_flight = false;
      st.error_code = "update_recovery_failed";
    } else {
      // The error is already shown and journaled; returning here keeps the next steps from
      // journaling it again. The state stays "recovering" because the helper still holds its lock.
      if (st.error_code == kUpdateStateUnavailable) return;
      st.error_code = kUpdateStateUnavailable;
    }
    journal_status(s, "update_recovery_result");
    return;
  }
  const bool approved = regular_file(dir / kApprovalName);
  const Outcome outcome = recovery_outcome(*helper, active, approved);
  // Without this return each step would create a new operation id and another journal entry for
  // the same helper state.
  if (outcome == Outcome::Recovering && st.state == "recovering" && s.recovery_helper_state == helper->state) return;
  st.operation_id = core::new_uuid_v4();
  s.recovery_helper_state = helper->state;
  journal_helper_observation(s, *helper, active, approved);
  // A helper of a foreign version pair is journaled, but its versions and outcome do not reach the
  // status.
  if (outcome == Outcome::NotOurs) return;

  st.target_version = helper->target_version;
  st.install_ready = st.can_install = false;
  st.downloaded_bytes = 0;
  st.progress.reset();
  st.error_code.reset();
  st.blocked_reasons.clear();
  s.operation_in_flight = outcome == Outcome::Recovering;
  // The stored candidate is still the update this helper worked on, so an interrupted preparation
  // can return to "available".
  const bool matches = s.candidate && helper->current_version == kRunningVersion &&
                       helper->target_version == s.candidate->version;
  auto set = [&](const char* state, const char* reason, std::optional<std::string> error) {
    st.state = state;
    st.reason_code = reason;
    st.error_code = std::move(error);
  };
  switch (outcome) {
    case Outcome::Recovering: set("recovering", "waiting_for_restart", std::nullopt); break;
    case Outcome::Interrupted:
      if (matches) set("available", "candidate_available", std::nullopt);
      else set("idle", "idle", std::nullopt);
      break;
    case Outcome::DownloadFailed: set("failed", "failed", "update_download_failed"); break;
    case Outcome::Succeeded: set("succeeded", "succeeded", std::nullopt); break;
    case Outcome::InstallFailed: set("failed", "failed", "update_install_failed"); break;
    case Outcome::RecoveryFailed: set("failed", "recovery_failed", "update_recovery_failed"); break;
    case Outcome::NotOurs: break;
  }
  // Example: 1.1.0 runs, the helper was fetching 1.2.0, but the candidate is 1.3.0. The pair does
  // not match, so candidate and target are both cleared.
  if ((outcome == Outcome::Interrupted || outcome == Outcome::DownloadFailed) && !matches) {
    s.candidate.reset();
    st.target_version.reset();
  }
  if (outcome == Outcome::Recovering) {
    journal_status(s, "update_recovery_attempted");
    return;
  }
  // Lifecycle events are posted only after the state was stored; a failed save replaces the
  // outcome and ends here.
  if (!save_update_state(s)) {
    set("failed", "failed", kUpdateStateUnavailable);
    journal_status(s, "update_recovery_result");
    return;
  }
  const std::string& hs = helper->state;
  const bool same_pair = s.event_state && s.event_state->from_version == helper->current_version &&
                         s.event_state->to_version == helper->target_version;
  // These states are reached only after the install began, so the start is posted ahead of the
  // final event. "installing" and "relaunching" get no final event below.
  if (same_pair && (hs == "rollback" || hs == "succeeded" || hs == "installing" || hs == "relaunching"))
    post_event(s, "install_started");
  if (outcome == Outcome::Succeeded || hs == "rollback" || hs == "failed") {
    // Pending events of the earlier release keep pointing to it.
    if (!same_pair)
      s.event_state =
          event_state_for_release(s.event_state, {std::nullopt, helper->current_version, helper->target_version});
    if (outcome == Outcome::Succeeded) post_event(s, "succeeded");
    else post_event(s, hs == "rollback" ? "rollback" : "failed", st.error_code);
  }
  journal_status(s, outcome == Outcome::Interrupted ? "update_preparation_interrupted" : "update_recovery_result");
}

// One step: finish a recovery if there is one, then compare the running helper with the status.
// The restart lock is held throughout the second part, as fail_update works on the record it
// guards; the status lock is released before each such call.
void UpdateService::observe_update_helper() {
  {
    std::unique_lock lock(status_mu_);
    if (state_.status.state == "recovering") {
      // recover_interrupted_update locks the status mutex itself, and that mutex is not recursive.
      lock.unlock();
      recover_interrupted_update();
    }
  }
  bool ask_restart = false;
  {
    std::lock_guard restart(restart_mu_);
    if (restart_.exit_allowed || !restart_.helper) return;
    std::unique_lock lock(status_mu_);
    StatusState& s = state_;
    UpdateStatus& st = s.status;
    const fs::path dir = handoff_dir();
    // The operation was ended but its helper is not yet cleared away. If the reset fails,
    // `operation_in_flight` stays set and the next step tries again.
    if (s.operation_in_flight && (st.state == "cancelled" || st.state == "failed")) {
      lock.unlock();
      if (reset_restart_record(restart_)) {
        set_draining(false);
        const bool found = locate_update_helper(options_.executable).has_value();
        lock.lock();
        s.operation_in_flight = false;
        st.helper_capability = found ? "ready" : "missing";
        st.helper_schema_version = found ? std::optional<uint32_t>(1) : std::nullopt;
        st.auto_install_supported = found && st.supported;
        (void)save_update_state(s);
        journal_status(s, "update_helper_stopped");
      }
      return;
    }
    const bool marker = regular_file(dir / kApprovalName);
    const bool pending = restart_.request.has_value();
    const bool acknowledged = pending && restart_.request->acknowledged;
    const bool approved = marker || acknowledged;
    // In effect: an install failure once the approval file exists or the request is acknowledged,
    // else a download failure. A request still unanswered therefore counts as
    // "update_download_failed".
    const char* failure = marker ? "update_install_failed"
                          : !pending ? "update_download_failed"
                          : acknowledged ? "update_install_failed"
                                         : "update_download_failed";
    auto probe = probe_update_helper(*restart_.helper);
    const bool expired = pending && options_.clock->mono_now() >= restart_.request->deadline;
    // A probe error is treated like a positive answer, and a request expires at the exact moment
    // of its deadline, acknowledged or not.
    if (!probe || *probe || expired) {
      if (auto h = read_helper_state(dir)) journal_helper_observation(s, *h, update_lock_held(dir), approved);
      lock.unlock();
      (void)fail_update(restart_, failure, failure);
      return;
    }
    auto helper = read_helper_state(dir);
    // The helper passed the probe, so an unreadable state file is no failure yet; the next step
    // reads it again.
    if (!helper) return;
    if (!s.candidate || helper->target_version != s.candidate->version || helper->current_version != kRunningVersion) {
      lock.unlock();
      (void)fail_update(restart_, "update_candidate_mismatch", "update_install_failed");
      return;
    }
    if (helper->state == "failed") {
      journal_helper_observation(s, *helper, update_lock_held(dir), approved);
      lock.unlock();
      (void)fail_update(restart_, failure, failure);
      return;
    }
    if (helper->state == "rollback") {
      journal_helper_observation(s, *helper, update_lock_held(dir), approved);
      // Posted while the status lock is still held, since post_event changes the guarded state.
      post_event(s, "rollback", std::string("update_install_failed"));
      lock.unlock();
      (void)fail_update(restart_, "update_install_failed", "update_install_failed");
      return;
    }
    st.downloaded_bytes = helper->received_bytes;
    if (helper->total_bytes) st.size_bytes = helper->total_bytes;
    const auto& p = helper->progress;
    // A value outside 0 to 1, or not a finite number, is shown as unknown: 0.4 is kept, 1.2
    // becomes null.
    st.progress = p && std::isfinite(*p) && *p >= 0.0 && *p <= 1.0 ? p : std::nullopt;
    const bool ready = is_ready_state(helper->state);
    const std::string text = ready ? (pending ? "waiting" : "ready") : helper->state == "verifying" ? "verifying"
                                                                                                     : "downloading";
    // Must be read before the state is overwritten below; it marks the first step after the
    // hand-off.
    const bool was_available = st.state == "available";
    const bool changed = text != st.state;
    if (changed) {
      journal_helper_observation(s, *helper, update_lock_held(dir), approved);
      st.state = text;
      st.reason_code = ready ? "waiting_for_restart" : "downloading";
      st.install_ready = ready;
      // A ready helper without a request gives "ready" and ends the operation; with a request it
      // gives "waiting" and the operation stays in flight.
      s.operation_in_flight = !ready || pending;
      if (!save_update_state(s)) {
        lock.unlock();
        (void)fail_update(restart_, kUpdateStateUnavailable, "update_install_failed");
        return;
      }
    }
    // A helper that is already ready when first seen still yields download_started, downloaded and
    // verified in this order. Later steps repeat the last two calls, which post_event queues once
    // per release.
    if (was_available) {
      post_event(s, "download_started");
      journal_status(s, "update_download_started");
    }
    if (helper->state == "verifying") post_event(s, "downloaded");
    if (ready) {
      post_event(s, "downloaded");
      post_event(s, "verified");
    }
    if (changed) journal_status(s, ready ? "update_install_ready" : "update_helper_state");
    ask_restart = ready && !pending && regular_file(dir / "restart-requested");
  }
  // Runs after both locks are gone, because fail_update_locked takes the restart lock itself.
  // While blockers exist nothing is requested, and a later step checks the file again.
  if (ask_restart && blockers().empty() && !request_update_restart("restart", false))
    fail_update_locked("update_install_failed", "update_restart_blocked");
}

}  // namespace updates
