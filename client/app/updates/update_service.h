#pragma once
// The update service: one record per process that every update operation works on.
//
// States of `status.state` and who moves them:
//   idle / up_to_date --check--> checking --offer--> available --prepare (hand-off)--> available
//   available --supervision (helper state)--> downloading | verifying | ready
//   ready --request_restart--> waiting --acknowledge(approved)--> (exit) ; --defer--> ready
//   any running preparation --fail_update--> failed | cancelled
//   start-up with a helper of an earlier run holding its lock --recovery--> recovering --> final
//
// Locks: the restart lock guards the RestartRecord, the status lock the status-lock state. An
// operation that needs both takes the restart lock first; no lock is held while an event goes to
// the front end, while the hand-off waits for the helper, or while the backend is asked.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "updates/event_state_record.h"
#include "updates/handoff_files.h"
#include "updates/helper_process.h"
#include "updates/transaction_record.h"
#include "updates/update_records.h"
#include "updates/update_status.h"

namespace updates {

inline constexpr const char* kRestartEvent = "vesperlyn:update-restart-requested";
inline constexpr const char* kMainWindow = "main";
inline constexpr std::chrono::seconds kRestartAnswerTime{30};

// What the service needs of the rest of the program, handed down at set-up.
// The backend's offer of one update (the answer of the update check).
struct UpdateOffer {
  Artifact artifact;
  bool forced = false;
  std::optional<std::string> release_id;
};

struct UpdatePorts {
  // The running work that keeps an update from being installed, in the fixed blocker order.
  std::function<std::vector<std::string>()> install_blockers;
  // Emits one event to one window; false when the window is missing or the emit failed.
  std::function<bool(std::string_view window, std::string_view event, const core::json::Value& payload)> emit;
  // One lifecycle event of the current release for the backend (name, error code), as queued.
  std::function<void(std::string_view event, const std::optional<std::string>& error_code)> lifecycle_event;
  // Sends one outgoing event body to the backend; the sender thread calls it without any lock.
  // Absent: events stay pending in their file.
  std::function<core::Status(const core::json::Value& body)> send_event;
  // The version-access gate's update-draining flag, and the drain that sets it and answers what
  // still blocks (clearing it again when something does).
  std::function<void(bool)> set_update_draining;
  std::function<bool()> update_draining;
  std::function<std::vector<std::string>(bool interrupt_work)> begin_update_drain;
  // The version-access gate's install-draining flag: set while a required update applies.
  std::function<void(bool)> set_install_draining;
  // The update check's question to the backend, the install identity given, asked with no lock
  // held. Absent: the check answers "quarrix_configuration_invalid", as a missing backend does.
  std::function<core::Result<std::optional<UpdateOffer>>(const std::string& install_id)> ask_backend;
};

struct UpdateServiceOptions {
  std::filesystem::path app_data_dir;
  std::filesystem::path executable;  // as the system reports it
  uint32_t main_pid = 0;
  const core::Clock* clock = &core::real_clock();
  UpdatePorts ports;
};

struct RestartRequest {
  std::string request_id;
  std::string operation_id;
  core::Clock::MonoTime deadline;
  std::string reason;  // "restart" or "quit"
  bool acknowledged = false;
  bool interrupt_work = false;
};

struct RestartRecord {
  std::optional<RestartRequest> request;
  uint64_t generation = 0;
  std::optional<HelperProcess> helper;
  bool exit_allowed = false;
  bool restart_approved = false;
  bool quit_approved = false;
  bool interrupt_approved = false;
};

class UpdateService {
 public:
  // Set-up without the threads: install identity, preferences, stored transaction, the helper's
  // capability and the recovery of an update an earlier run left behind. Never fails: problems
  // end up in the status and the journal.
  static std::unique_ptr<UpdateService> create(UpdateServiceOptions options);
  // Stops and joins the two threads (the process-wide instance is never destroyed).
  ~UpdateService();

  const std::filesystem::path& updates_dir() const { return updates_dir_; }
  std::filesystem::path handoff_dir() const;
  const std::string& install_id() const { return install_id_; }

  core::json::Value current_status();
  // The update check's result: an offer (or none) applied to the status and the stored state.
  core::Status apply_check_result(const std::optional<UpdateOffer>& offer);
  core::Result<core::json::Value> prepare_update(bool automatic);
  // The update check: `ask` is the question to the backend (the install identity given), run with
  // no lock held; an offer goes on to the automatic preparation.
  using AskBackend = std::function<core::Result<std::optional<UpdateOffer>>(const std::string& install_id)>;
  core::Result<core::json::Value> run_update_check(const AskBackend& ask);
  // The same, asking through the service's own `ask_backend` port.
  core::Result<core::json::Value> run_update_check();
  core::Result<core::json::Value> cancel_update();
  core::json::Value stop_update_handoff();
  core::Result<core::json::Value> set_update_preferences(const core::json::Value& body);
  // The front end showed the update notice of `version`: the status with `notice_claimed`.
  core::Result<core::json::Value> claim_update_notice(const std::string& version);
  // The front end's report about the update prompt: {"ok": true}, or "update_candidate_mismatch" /
  // "update_response_invalid".
  core::Result<core::json::Value> record_prompt_event(const core::json::Value& body);

  // One supervision step (every 500 ms on the supervision thread, and after each preparation).
  void observe_update_helper();
  void recover_interrupted_update();

  bool request_update_restart(const std::string& reason, bool interrupt_work);
  core::json::Value acknowledge_update_restart(const std::string& request_id, const std::string& operation_id,
                                               bool approved);
  bool allow_app_exit();
  bool exit_for_update_pending();

  // What the install route reads and records.
  struct InstallGate {
    bool install_allowed = false;
    std::optional<std::string> operation_id;
  };
  InstallGate install_gate();
  // Reason "safe_point_blocked", the blockers, error "update_install_blocked"; journaled.
  void record_install_blocked(const std::vector<std::string>& reasons);
  void journal_event(std::string_view event);
  // The failure step, taking the restart lock itself.
  void fail_update_locked(std::string_view code, std::string_view event);
  // Whether the exit in progress hands over to the helper (the approved restart).
  bool install_runs_at_quit();

  // The outgoing body of a pending event, members sorted by name.
  core::json::Value outgoing_update_event(const PendingEvent& event) const;
  // The backend accepted `body`: its pending event goes, and its flag is set when it is of the
  // current release. "update_event_stale" when no pending event matches.
  core::Status acknowledge_update_event(const core::json::Value& body);

  // Starts the supervision thread (runs until the process ends). Once.
  void start_supervision();

 private:
  struct StatusState {
    UpdateStatus status;
    std::optional<Artifact> candidate;
    std::vector<std::string> prompted_versions;
    std::optional<EventState> event_state;
    std::optional<std::string> transaction_id;
    bool operation_in_flight = false;
    std::optional<std::string> recovery_helper_state;
  };

  explicit UpdateService(UpdateServiceOptions options);

  void refresh_helper_capability();
  // The required-update state after an accepted check reply; the error fails the check.
  core::Status record_required_after_check(const std::optional<UpdateOffer>& offer);
  // Start-up: a stored requirement is restored or lifted.
  void restore_required_state();
  void set_install_draining(bool on);
  bool fail_update(RestartRecord& record, std::string_view code, std::string_view event);
  bool reset_restart_record(RestartRecord& record);
  core::Status save_update_state(const StatusState& s);
  void journal_status(const StatusState& s, std::string_view event);
  void journal_helper_observation(const StatusState& s, const State& helper, bool active, bool approved);
  // Queues a lifecycle event once per release.
  void post_event(StatusState& s, std::string_view event, const std::optional<std::string>& error_code = std::nullopt);
  bool restart_safe_point(RestartRecord& record);
  bool helper_ready_for(const std::string& version);
  std::vector<std::string> blockers();
  void set_draining(bool on);
  bool draining();

  UpdateServiceOptions options_;
  std::filesystem::path updates_dir_;
  std::string install_id_;
  std::mutex restart_mu_;  // taken before status_mu_
  RestartRecord restart_;  // guarded by restart_mu_
  std::mutex status_mu_;
  StatusState state_;      // guarded by status_mu_
  std::atomic<bool> supervising_{false};
  core::CancelFlag stop_;
  std::thread supervisor_;
  std::thread sender_;
  core::BoundedQueue<core::json::Value> events_{8};
  std::atomic<bool> sending_{false};
  std::atomic<bool> starting_{true};  // stored events are queued once set-up has read them all
  void queue_event(const core::json::Value& body);
  void run_event_sender();
};

// The process-wide instance: set up once (a second call changes nothing) and never destroyed, so
// a helper it started is never killed by the program's own exit.
void setup_update_service(UpdateServiceOptions options);
UpdateService* update_service();

// The status before the service exists.
core::json::Value idle_update_status_json();

// Versions x.y.z, digits only, no leading zeros; "update_response_invalid" otherwise.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
core::Result<Version> parse_version(std::string_view text);

}  // namespace updates
