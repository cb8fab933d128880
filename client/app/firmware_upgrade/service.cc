/*
 * Carries one firmware upgrade job from an inspected package to a version read back from the
 * recorder. preflight analyses a package and decides whether the job is ready or blocked, start
 * checks the user's confirmation and sends the image, and verify settles the job from the version
 * the recorder reports. mu_ guards the job, and helpers ending in _locked expect the caller to
 * hold it. Slow work in preflight, start and verify runs without that lock, so each takes a number
 * from generation_ first and drops its result if the number has moved on meanwhile. A recovery
 * record on disk backs the job, and one found at creation brings the job back as uncertain.
 */
#include "firmware_upgrade/service.h"

#include <exception>

#include "core/paths.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "firmware_package/package_file.h"
#include "firmware_upgrade/device_view.h"
#include "firmware_upgrade/phases.h"
#include "firmware_upgrade/recovery_file.h"

namespace firmware_upgrade {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Wraps a code so that a function returning either a Result or a Status can return it directly.
std::unexpected<core::Error> refuse(std::string_view code) { return std::unexpected(record_error(code)); }

// True while work is running or its outcome still waits for proof. Calls that would change the
// job's transport or USB device use it as their gate.
bool active_or_unproven(std::string_view phase) { return is_active_phase(phase) || is_verification_state(phase); }

// Absent, null and non-string members all read as nullopt, so comparing the result with a literal
// is simply false for them. An empty string still counts as a value.
std::optional<std::string> text_of(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON boolean true counts. The number 1, the text "true" and a missing member all read as
// false.
bool true_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The code a failure leaves in the job: every error of these paths carries its code as its text.
std::string failure_code(const core::Error& error) { return error.message; }

constexpr uint64_t kUsbApplicationBytes = 1'316'864;
constexpr uint32_t kUsbApplicationSectors = 322;

// The state follows from the reason alone: any text but "ready" makes the row unavailable. The
// implemented flag also fills verified, so a transport that is built but unproven needs verified
// corrected afterwards, as snapshot_locked does for USB.
Value transport_entry(std::string_view id, bool reachable, bool eligible, bool implemented, std::string reason) {
  const bool ble = id == "ble" || id == "ble_wifi_module";
  // Elements of a braced list are evaluated left to right, so state compares the reason before the
  // later member moves it away. Keep the reason member after state.
  return Value{{"id", std::string(id)},
               {"state", reason == "ready" ? "available" : "unavailable"},
               {"implemented", implemented},
               {"verified", implemented},
               {"reachable", reachable},
               {"package_eligible", eligible},
               {"reason", std::move(reason)},
               {"max_chunk_bytes", ble ? Value(244) : Value(nullptr)},
               {"max_payload_bytes", id == "ble_wifi_module" ? Value(999'999) : Value(nullptr)},
               {"resume_supported", ble ? Value(false) : Value(nullptr)}};
}

// A body member that names a bound value: a text equal to it, or absent where nothing is bound.
bool names_binding(const Value& body, std::string_view key, const std::optional<std::string>& bound) {
  // Two empty optionals compare equal, so a body without the member matches when nothing is bound.
  // Naming a device when none is bound fails, and so does omitting it when one is.
  return text_of(body, key) == bound;
}

}  // namespace

// The match is exact, including case, and the word comes back unchanged.
core::Result<std::string> parse_receiver_profile(std::string_view text) {
  if (text == "standard_actions" || text == "v1_3_2" || text == "legacy_no_marker") return std::string(text);
  return refuse("firmware_upgrade_receiver_profile_required");
}

// Returns the first reason the package cannot be sent, or nullopt. Without a prepared payload it
// returns a code in every case, so no blocker implies that prepared is set.
std::optional<std::string> package_blocker(const Value& report,
                                           const std::optional<firmware_package::PreparedPayload>& prepared) {
  if (prepared) {
    // The main target is required even when the user wants the other one: a package holding only
    // wifi_module stops here.
    if (!prepared->has_target("mcu")) return "package_target_unsupported";
    if (prepared->payload_bytes == 0) return "package_conversion_required";
    if (core::unicode::is_blank(prepared->board_name)) return "ota_board_missing";
    return std::nullopt;
  }
  const auto role = text_of(report, "role");
  if (role == "ota_image") return "direct_aota_inspection_only";
  if (role == "filesystem_image") return "package_not_ota";
  // The more exact reason from the preparation wins where the report has one; the general code is
  // the fallback.
  if (role == "factory_flash_container") return text_of(report, "preparation_error").value_or("package_conversion_required");
  return "unrecognized_package";
}

// Builds the five transport rows in a fixed order from the device view and the package. A row's
// reason names the first obstacle only, looking at the platform, then the package, then the
// recorder.
Value project_transports(const Value& device, const Value& report,
                         const std::optional<firmware_package::PreparedPayload>& prepared) {
  const bool supported = true_member(device, "supported");
  const bool connected = true_member(device, "device_connected");
  const bool ready = text_of(device, "phase") == "ready";
  const bool busy = true_member(device, "recording") || true_member(device, "busy");
  const bool recorder_ready = supported && connected && ready && !busy;
  const auto package_reason = package_blocker(report, prepared);
  // Connection is judged before activity. A connected recorder in another phase gives
  // recorder_not_ready even while it records; one in phase ready that records gives recorder_busy.
  const auto recorder_reason = [&]() -> std::string {
    if (!(connected && ready)) return connected ? "recorder_not_ready" : "recorder_not_connected";
    if (busy) return "recorder_busy";
    return "ready";
  };
  const bool wifi_image = prepared && prepared->has_target("wifi_module");
  // A platform that is not supported hides a package problem in the reason, while package_eligible
  // in the same row still shows what the package check found.
  std::string ble = !supported ? "platform_unsupported" : package_reason ? *package_reason : recorder_reason();
  std::string wifi_module = !supported         ? "platform_unsupported"
                            : package_reason   ? *package_reason
                            : !wifi_image      ? "wifi_module_image_not_supplied"
                                               : recorder_reason();
  Value rows = Value::array();
  rows.push_back(transport_entry("ble", recorder_ready, !package_reason, true, std::move(ble)));
  rows.push_back(
      transport_entry("ble_wifi_module", recorder_ready, !package_reason && wifi_image, false, std::move(wifi_module)));
  rows.push_back(transport_entry("wifi", false, false, false,
                                 supported ? "wifi_network_firmware_upload_not_documented" : "platform_unsupported"));
  rows.push_back(transport_entry("usb_msc", false, false, false, "usb_msc_staging_not_implemented"));
  // This has to stay the fifth row, because snapshot_locked rewrites transports[4] with the live
  // USB state.
  rows.push_back(transport_entry("usb_adfu", false, false, true, "usb_package_unsupported"));
  return rows;
}

// Only the ble row can block here, whichever target is wanted. The package is asked first, so on
// an unsupported platform with a bad package this returns the package code although the row says
// platform_unsupported.
std::optional<std::string> start_blocker(const Value& report,
                                         const std::optional<firmware_package::PreparedPayload>& prepared,
                                         const Value& transports) {
  if (auto blocker = package_blocker(report, prepared)) return blocker;
  for (const Value& row : transports)
    if (text_of(row, "id") == "ble") {
      const auto reason = text_of(row, "reason");
      if (reason && *reason != "ready") return reason;
    }
  return std::nullopt;
}

// Gives back a service whatever the disk holds. No record leaves an idle job, a record makes the
// job uncertain, and an unreadable record or missing data folder makes it uncertain with the read
// error's code.
std::shared_ptr<FirmwareUpgradeService> FirmwareUpgradeService::create(const core::Result<fs::path>& data_dir,
                                                                        FirmwareIdentity identity,
                                                                        FirmwareUpgradePorts ports) {
  core::Result<fs::path> path = data_dir ? core::Result<fs::path>(*data_dir / kRecoveryFileName)
                                         : core::Result<fs::path>(std::unexpected(record_error(kRecordUnavailable)));
  UpgradeJob job = UpgradeJob::idle();
  auto read = path ? read_recovery_record(*path, identity)
                   : core::Result<std::optional<UpgradeJob>>(std::unexpected(path.error()));
  if (!read) {
    job.phase = "uncertain";
    job.error = read.error().reason_code;
  } else if (*read) {
    // The phase stored in the record is not trusted to still hold after a restart. It is replaced,
    // and an earlier verification result is dropped, so the recorder's version has to be read
    // again.
    job = std::move(**read);
    job.phase = "uncertain";
    job.error = "firmware_recovery_required";
    job.verification.reset();
  }
  auto service = std::shared_ptr<FirmwareUpgradeService>(
      new FirmwareUpgradeService(std::move(path), std::move(identity), std::move(ports), std::move(job)));
  // Called with true or false, so the port starts in step with the job that was loaded.
  if (service->ports_.set_fence) service->ports_.set_fence(is_verification_state(service->job_.phase));
  return service;
}

FirmwareUpgradeService::FirmwareUpgradeService(core::Result<fs::path> recovery_path, FirmwareIdentity identity,
                                               FirmwareUpgradePorts ports, UpgradeJob job)
    : recovery_path_(std::move(recovery_path)),
      identity_(std::move(identity)),
      ports_(std::move(ports)),
      job_(std::move(job)) {
  // The bindings come from job_, as the parameter has been moved from by now. After a restart they
  // let verify use the device, session and earlier version named in the record.
  bound_device_id_ = job_.device_id;
  bound_session_id_ = job_.session_id;
  recorded_before_version_ = job_.before_version;
  // Any other target word leaves target_kind_ empty, and a Bluetooth verify then refuses instead
  // of reading back from an unknown target.
  if (job_.target == "mcu" || job_.target == "wifi_module") target_kind_ = job_.target;
}

UpgradeJob FirmwareUpgradeService::job() const {
  std::lock_guard lock(mu_);
  return job_;
}

uint64_t FirmwareUpgradeService::revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

// Callers in this code hold mu_ while the port runs, so the port should be quick and should not
// call back into methods that take that lock.
Value FirmwareUpgradeService::device_view() const {
  if (ports_.device_view) return ports_.device_view();
  return no_recorder_device_view();
}

// Device and USB state are read afresh each time, so two snapshots with the same revision can
// still differ in those parts. The transport list stays empty until a package has been analysed.
Value FirmwareUpgradeService::snapshot_locked() {
  const Value device = device_view();
  const Value usb = ports_.usb_status ? ports_.usb_status()
                                      : Value{{"supported", false}, {"authorization", "failed"},
                                              {"reason", "usb_library_unavailable"}};
  // Uses the JSON dump so that null and text stay distinct in the key, with a missing member read
  // as null. Authorization failed with reason usb_library_unavailable gives
  // "failed":"usb_library_unavailable", quotes included.
  const auto member_text = [&](const char* name) {
    const auto it = usb.find(name);
    return it == usb.end() ? std::string("null") : it->dump();
  };
  {
    // A steady USB state is journaled once; each change of authorisation or reason once more.
    const std::string key = member_text("authorization") + ":" + member_text("reason");
    // Taken while the caller already holds mu_. Code that needs both locks must keep this order,
    // or two threads could block each other.
    std::lock_guard lock(admission_mu_);
    if (usb_admission_key_ != key) {
      if (ports_.journal_event) {
        // Indexing a const JSON object by a missing key is undefined, hence the contains test
        // first.
        const auto field = [&](const char* name) { return usb.contains(name) ? usb[name] : Value(nullptr); };
        ports_.journal_event("firmware_usb_admission", Value{{"error", field("reason")},
                                                             {"job_id", job_.id},
                                                             {"phase", field("authorization")},
                                                             {"transport", "usb_adfu"}});
      }
      usb_admission_key_ = key;
    }
  }
  Value job = job_.to_value();
  // These two members are removed from the outgoing copy only; job_ keeps them.
  job.erase("usb_binding");
  job.erase("usb_mutation_proof");
  // Mirrors the refusals in cancel. Change both together, or the view offers a cancel that is then
  // refused.
  job["can_cancel"] = !job_.write_started && !active_or_unproven(job_.phase);
  Value transports = Value::array();
  if (!analysis_.is_null()) {
    transports = project_transports(device, analysis_, prepared_);
    // The USB row is decided by the USB admission: the package plan and the library's state.
    Value& row = transports[4];
    const bool eligible = usb_plan_.has_value();
    // A missing USB plan outranks whatever the library reports. With a plan the library's own
    // reason is shown, and usb_authorization_required stands in when it gives none.
    const std::string reason =
        !eligible ? std::string("usb_package_unsupported") : text_of(usb, "reason").value_or("usb_authorization_required");
    row["implemented"] = true;
    row["verified"] = false;  // writing over USB is built but not proven on a recorder
    row["package_eligible"] = eligible;
    row["reachable"] = text_of(usb, "authorization") == "attached";
    row["reason"] = reason;
    row["state"] = reason == "ready" ? "available" : "unavailable";
  }
  return Value{{"analysis", analysis_},  {"device", device},       {"job", std::move(job)},
               {"platform", core::paths::platform_os()},        {"revision", revision_},
               {"transports", std::move(transports)},           {"usb", usb}};
}

// Recomputes the blocker from scratch and forces the phase to ready or blocked. Callers must
// therefore have ruled out a running or unproven job, or its phase would be overwritten.
void FirmwareUpgradeService::refresh_usb_readiness_locked() {
  const Value usb = ports_.usb_status ? ports_.usb_status() : Value::object();
  const Value device = device_view();
  // It stays empty on one path alone: a plan exists, the recorder is neither recording nor busy
  // for someone else, and a selected device is attached.
  std::optional<std::string> blocker;
  const auto reason = text_of(usb, "reason");
  if (!usb_plan_) {
    blocker = "usb_package_unsupported";
  } else if (true_member(device, "recording")) {
    blocker = "recorder_busy";
  } else if (true_member(device, "busy") && !usb_operation_) {
    // Once the upgrade holds the recorder its own busy flag no longer counts.
    blocker = "recorder_busy";
  } else if (usb.contains("selected_device_id") && !usb["selected_device_id"].is_null()) {
    if (text_of(usb, "authorization") != "attached") blocker = reason.value_or("usb_attachment_required");
  } else if (reason == "usb_provisioning_required") {
    blocker = reason;
  } else if (true_member(usb, "supported")) {
    // USB works here but nothing is selected, so the user is asked to choose a device. The branch
    // below is for a platform or library that reports no support.
    blocker = "usb_device_required";
  } else {
    blocker = reason.value_or("usb_platform_unsupported");
  }
  const auto selected = text_of(usb, "selected_device_id");
  const auto session = text_of(usb, "session_id");
  // The comparison includes empty values, so losing a device counts as a change too. Device A
  // going away and coming back gives two new job ids, and a confirmation naming the first id no
  // longer matches.
  if (selected != bound_device_id_ || session != bound_session_id_) {
    job_.id = core::new_uuid_v4();
    job_.usb_idle_confirmed = false;
    job_.usb_power_confirmed = false;
  }
  bound_device_id_ = selected;
  bound_session_id_ = session;
  job_.device_id = selected;
  job_.session_id = session;
  job_.phase = blocker ? "blocked" : "ready";
  job_.blocker = blocker;
}

// Touches only a job waiting in ready or blocked; a failed, canceled or settled one keeps its
// phase however often the view is polled.
void FirmwareUpgradeService::refresh_readiness_locked() {
  if (job_.phase != "ready" && job_.phase != "blocked") return;
  if (job_.transport == "usb_adfu") {
    refresh_usb_readiness_locked();
    return;
  }
  // A waiting Bluetooth job follows the recorder only once a package is analysed.
  if (analysis_.is_null()) return;
  const Value device = device_view();
  const Value rows = project_transports(device, analysis_, prepared_);
  const auto blocker = start_blocker(analysis_, prepared_, rows);
  const auto device_id = text_of(device, "device_id");
  const auto session_id = text_of(device, "session_id");
  if (device_id != bound_device_id_ || session_id != bound_session_id_) {
    // A confirmation given for another recorder or connection must not start this one.
    job_.id = core::new_uuid_v4();
    bound_device_id_ = device_id;
    bound_session_id_ = session_id;
    job_.device_id = device_id;
    job_.session_id = session_id;
    ++revision_;
  }
  // The revision moves only on a real change. When a recording starts, the first poll turns ready
  // into blocked with recorder_busy and adds one; the next poll finds the same values and adds
  // nothing.
  const std::string wanted = blocker ? "blocked" : "ready";
  if (job_.phase != wanted || job_.blocker != blocker) {
    job_.phase = wanted;
    job_.blocker = blocker;
    ++revision_;
  }
}

// Not a pure read: readiness is judged again first, which can change the phase and even the job id
// that is then reported.
core::Result<Value> FirmwareUpgradeService::snapshot() {
  std::lock_guard lock(mu_);
  refresh_readiness_locked();
  return snapshot_locked();
}

// Drops the package and the job together and returns to idle.
core::Result<Value> FirmwareUpgradeService::reset() {
  std::lock_guard lock(mu_);
  if (is_active_phase(job_.phase)) return refuse("firmware_upgrade_operation_in_progress");
  if (is_verification_state(job_.phase)) return refuse("firmware_upgrade_verification_required");
  // A write that began blocks the reset until verification has settled it. A job with
  // write_started set passes only as succeeded or recovered_unverified.
  if (job_.write_started && job_.phase != "succeeded" && job_.phase != "recovered_unverified")
    return refuse("firmware_upgrade_verification_required");
  // Comes before anything is cleared, because the record is matched against the current job_.id.
  // If the release fails, the job is left as it was. preflight releases before replacing job_ for
  // the same reason.
  if (usb_operation_) TRY(release_usb_operation_locked());
  // Unlocked work begun earlier finds another number when it returns and leaves the new job alone.
  ++generation_;
  usb_plan_.reset();
  // JSON null is the mark for no analysed package; the readiness and snapshot code test for it.
  analysis_ = nullptr;
  prepared_.reset();
  payload_bytes_.reset();
  package_path_.reset();
  job_ = UpgradeJob::idle();
  bound_device_id_.reset();
  bound_session_id_.reset();
  recorded_before_version_.reset();
  observed_version_.reset();
  target_kind_.reset();
  ++revision_;
  return snapshot_locked();
}

// Unlike reset, this keeps the analysis and the package path, so select_transport can analyse the
// same file again after a cancel.
core::Result<Value> FirmwareUpgradeService::cancel() {
  std::lock_guard lock(mu_);
  if (is_active_phase(job_.phase)) return refuse("firmware_upgrade_operation_in_progress");
  if (is_verification_state(job_.phase) || job_.write_started) return refuse("firmware_upgrade_verification_required");
  if (usb_operation_) TRY(release_usb_operation_locked());
  ++generation_;
  job_.phase = "canceled";
  job_.usb_phase.reset();
  job_.blocker.reset();
  job_.error.reset();
  ++revision_;
  return snapshot_locked();
}

// The first lock ends before preflight is called, because preflight takes mu_ itself. It repeats
// the phase checks, so a job that started in between is still refused.
core::Result<Value> FirmwareUpgradeService::select_transport(std::string_view transport) {
  std::optional<std::string> path;
  {
    std::lock_guard lock(mu_);
    if (active_or_unproven(job_.phase)) return refuse("firmware_upgrade_verification_required");
    path = package_path_;
  }
  // With a package chosen the job is analysed again for the new transport.
  if (path) return preflight(*path, transport);
  std::lock_guard lock(mu_);
  if (transport != "usb_adfu" && transport != "ble") return refuse("usb_platform_unsupported");
  if (job_.write_started) return refuse("firmware_upgrade_verification_required");
  job_.transport = std::string(transport);
  ++revision_;
  return snapshot_locked();
}

core::Result<Value> FirmwareUpgradeService::select_usb_device(std::string_view device_id) {
  std::lock_guard lock(mu_);
  if (job_.transport != "usb_adfu" || job_.write_started || active_or_unproven(job_.phase))
    return refuse("firmware_upgrade_verification_required");
  if (!ports_.usb_call) return refuse("usb_library_unavailable");
  // The library is asked before any job field changes, so a refused selection leaves the job as it
  // was.
  auto selected = ports_.usb_call("select", Value{{"device_id", std::string(device_id)}});
  if (!selected) return std::unexpected(selected.error());
  ++generation_;
  // A new id is given even when the same device is picked again, so each successful selection
  // needs fresh confirmations. The refresh below may replace the id once more if the binding
  // moved.
  job_.id = core::new_uuid_v4();
  job_.usb_idle_confirmed = false;
  job_.usb_power_confirmed = false;
  refresh_usb_readiness_locked();
  ++revision_;
  return snapshot_locked();
}

// Removes the record only after reading it and finding that it belongs to this USB job. An
// unreadable record stops here with its error, and a job that began writing keeps its record.
core::Status FirmwareUpgradeService::discard_usb_recovery_record_locked() {
  if (job_.write_started) return refuse("firmware_upgrade_verification_required");
  if (!recovery_path_) return std::unexpected(recovery_path_.error());
  auto read = read_recovery_record(*recovery_path_, identity_);
  if (!read) return std::unexpected(read.error());
  // Another job's record is never ours to discard: it stays for its own verification.
  if (*read && ((*read)->id != job_.id || (*read)->transport != "usb_adfu")) return refuse(kRecordInvalid);
  if (auto removed = remove_recovery_record(*recovery_path_); !removed) return removed;
  // Without the parent folder there is no directory entry to sync, so the call is skipped.
  if (fs::exists(recovery_path_->parent_path())) return sync_parent_directory(*recovery_path_);
  return {};
}

// The order matters: cancel in the library, drop the record, free the claim, lower the fence. A
// failure in either of the first two returns early with the claim and the fence still in place.
core::Status FirmwareUpgradeService::release_usb_operation_locked() {
  if (!ports_.usb_call) return refuse("usb_library_unavailable");
  if (auto canceled = ports_.usb_call("cancel", Value(nullptr)); !canceled) return std::unexpected(canceled.error());
  TRY(discard_usb_recovery_record_locked());
  usb_operation_.reset();  // the recorder's operation slot is free again
  if (recorder_running()) set_fence(false);
  return {};
}

// Claims the recorder and asks the USB library to authorize. A repeat call while the claim is held
// does neither again; it refreshes readiness and reports.
core::Result<Value> FirmwareUpgradeService::usb_authorize() {
  std::lock_guard lock(mu_);
  if (job_.transport != "usb_adfu" || !usb_plan_ || job_.write_started || active_or_unproven(job_.phase))
    return refuse("firmware_upgrade_verification_required");
  if (usb_operation_) {
    refresh_usb_readiness_locked();
    return snapshot_locked();
  }
  if (!recorder_running() || !ports_.claim_recorder) return refuse("firmware_upgrade_device_unavailable");
  if (true_member(device_view(), "recording")) return refuse("recorder_busy");
  auto claimed = ports_.claim_recorder();
  if (!claimed) return std::unexpected(claimed.error());
  usb_operation_ = std::move(*claimed);
  set_fence(true);
  // Journaled before the library is asked, so an attempt that fails leaves an entry too.
  if (ports_.journal_event)
    ports_.journal_event("firmware_usb_authorization",
                         Value{{"job_id", job_.id}, {"phase", "registering"}, {"transport", "usb_adfu"}});
  auto authorized = ports_.usb_call ? ports_.usb_call("authorize", Value(nullptr))
                                    : core::Result<Value>(refuse("usb_library_unavailable"));
  if (!authorized) {
    (void)release_usb_operation_locked();  // a failed release keeps the claim: the next call only refreshes
    return std::unexpected(authorized.error());
  }
  job_.usb_phase = "waiting_attachment";
  refresh_usb_readiness_locked();
  ++revision_;
  return snapshot_locked();
}

// Takes the job as a parameter because admit_receiver saves a state that job_ has not reached yet.
// A path that failed at creation returns its error on each call, which keeps a Bluetooth transfer
// from being admitted without a record.
core::Status FirmwareUpgradeService::write_record_locked(const UpgradeJob& job) const {
  if (!recovery_path_) return std::unexpected(recovery_path_.error());
  return write_recovery_record(*recovery_path_, job);
}

core::Status FirmwareUpgradeService::remove_record_locked() const {
  if (!recovery_path_) return std::unexpected(recovery_path_.error());
  return remove_recovery_record(*recovery_path_);
}

core::Status FirmwareUpgradeService::archive_record_locked(const UpgradeJob& job) const {
  if (!recovery_path_) return std::unexpected(recovery_path_.error());
  return archive_recovery_record(*recovery_path_, job);
}

// Works in three steps: clear the old job under the lock, inspect the file without it, then store
// the result under it again. The old package goes at once, so a failed inspection leaves no
// package selected.
core::Result<Value> FirmwareUpgradeService::preflight(std::string_view path, std::string_view transport) {
  if (transport != "usb_adfu" && transport != "ble") return refuse("usb_platform_unsupported");
  if (core::unicode::is_blank(path)) return refuse("firmware_inspect_missing");
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (is_active_phase(job_.phase)) return refuse("firmware_upgrade_operation_in_progress");
    if (is_verification_state(job_.phase) ||
        (job_.write_started && job_.phase != "succeeded" && job_.phase != "recovered_unverified"))
      return refuse("firmware_upgrade_verification_required");
    // The number marks this run. If this call takes 5 and a second preflight takes 6, the first
    // returns, sees 6 and reports the current state without touching the newer job.
    generation = ++generation_;
    ++revision_;
    if (usb_operation_) TRY(release_usb_operation_locked());
    usb_plan_.reset();
    analysis_ = nullptr;
    prepared_.reset();
    payload_bytes_.reset();
    package_path_.reset();
    job_ = UpgradeJob::idle();
    job_.phase = "analyzing";
    job_.transport = std::string(transport);
    bound_device_id_.reset();
    bound_session_id_.reset();
    recorded_before_version_.reset();
    observed_version_.reset();
    target_kind_.reset();
  }

  const bool usb = transport == "usb_adfu";
  // The app always sets the ports below; a service made without one answers a plain refusal.
  core::Result<PreflightInspection> inspected = refuse("firmware_package_unavailable");
  if (ports_.inspect) {
    // An exception that escaped here would leave the job in analyzing, since only the locked block
    // below moves it on.
    try {
      inspected = ports_.inspect(std::string(path), usb);
    } catch (const std::exception&) {
      inspected = refuse("firmware_package_unavailable");
    }
  }
  if (inspected && usb) {
    if (!inspected->usb) {
      inspected = refuse("usb_package_unsupported");
    } else if (inspected->usb->source_sha256 != core::json::member_text(inspected->inspection.report, "sha256")) {
      inspected = refuse("firmware_package_changed");  // the file changed between the two reads
    }
  }

  std::lock_guard lock(mu_);
  if (generation_ != generation) return snapshot_locked();  // a later preflight, reset or cancel won
  if (!inspected) {
    job_.phase = "failed";
    job_.blocker.reset();
    job_.error = failure_code(inspected.error());
  } else {
    firmware_package::PackageInspection& inspection = inspected->inspection;
    analysis_ = std::move(inspection.report);
    prepared_ = std::move(inspection.prepared);
    payload_bytes_ = std::move(inspection.payload);
    usb_plan_ = std::move(inspected->usb);
    package_path_ = std::string(path);
    const Value device = device_view();
    const Value rows = project_transports(device, analysis_, prepared_);
    // Judged as a Bluetooth job first, whatever the transport. For USB the refresh at the end of
    // this branch replaces the phase, the blocker and the bound ids.
    const auto blocker = start_blocker(analysis_, prepared_, rows);
    job_.phase = blocker ? "blocked" : "ready";
    job_.blocker = blocker;
    const Value& size = core::json::member(analysis_, "size_bytes");
    // This is the size of the package file; start replaces it with the payload size when a
    // Bluetooth transfer begins.
    job_.total_bytes = size.is_number_unsigned() ? size.get<uint64_t>() : 0;
    job_.transferred_bytes = 0;
    job_.error.reset();
    job_.verification.reset();
    job_.source_sha256 = text_of(analysis_, "sha256");
    job_.payload_sha256 = prepared_ ? std::optional<std::string>(prepared_->payload_sha256) : std::nullopt;
    bound_device_id_ = text_of(device, "device_id");
    bound_session_id_ = text_of(device, "session_id");
    job_.device_id = bound_device_id_;
    job_.session_id = bound_session_id_;
    if (usb && usb_plan_) {
      // The USB path writes the application image alone, whatever the package file's size.
      job_.payload_sha256 = identity_.app_sha256;
      job_.total_bytes = kUsbApplicationBytes;
      job_.total_sectors = kUsbApplicationSectors;
      refresh_usb_readiness_locked();
    }
  }
  ++revision_;
  return snapshot_locked();
}

// The last gate before bytes flow, reached from the transfer through its admit callback. start
// does not hold mu_ during the transfer, so the job, generation, phase and session are all checked
// again.
core::Status FirmwareUpgradeService::admit_receiver(const std::string& job_id, uint64_t generation,
                                                    const std::string& session, const std::string& firmware,
                                                    const std::string& reported_session, uint64_t battery) {
  std::lock_guard lock(mu_);
  if (job_.id != job_id || generation_ != generation || job_.phase != "preparing" || reported_session != session)
    return refuse("firmware_upgrade_confirmation_stale");
  if (firmware != "V1.2" && firmware != "V1.3.2") return refuse("firmware_receiver_profile_mismatch");
  // Clamped before narrowing: a reported 300 becomes 255, where a plain cast would wrap to 44.
  const auto percent = static_cast<uint8_t>(std::min<uint64_t>(battery, 255));
  // The record is on disk before the first byte: a crash from here on is found at the next start.
  UpgradeJob record = job_;
  // The saved copy says uncertain while the live job is still preparing, since that is what a
  // restart in the middle of the transfer should find.
  record.phase = "uncertain";
  record.before_version = firmware;
  record.battery_percent = percent;
  record.write_started = true;
  if (auto written = write_record_locked(record); !written) return written;
  // job_ changes only after the record is written. If that write fails, write_started stays false
  // here, and start can still end the job as failed instead of uncertain.
  recorded_before_version_ = firmware;
  job_.before_version = firmware;
  job_.battery_percent = percent;
  job_.write_started = true;
  ++revision_;
  return {};
}

// bytes is the running total, not an increment. Reports for an older job or generation are
// ignored.
void FirmwareUpgradeService::record_transfer_progress(const std::string& job_id, uint64_t generation, uint64_t bytes,
                                                      bool staged) {
  std::lock_guard lock(mu_);
  if (job_.id != job_id || generation_ != generation) return;
  job_.transferred_bytes = bytes;
  job_.phase = staged ? "staged_ack" : "transferring";
  if (staged) {
    // The staged count becomes the total, so a finished transfer shows as complete even if the
    // estimate differed.
    job_.total_bytes = bytes;
    job_.completion = "validated_staged";
  }
  ++revision_;
}

// Checks the request, claims the job under the lock, transfers without it and then settles the
// result. It returns only when the transfer has ended, so it can block for a long time.
core::Result<Value> FirmwareUpgradeService::start(const Value& body) {
  const auto target = text_of(body, "target");
  if (!target) return refuse("firmware_upgrade_target_required");
  const auto profile = text_of(body, "receiver_profile");
  if (!profile) return refuse("firmware_upgrade_receiver_profile_required");
  std::string transport;
  {
    std::lock_guard lock(mu_);
    transport = job_.transport;
  }
  // A body without a transport means ble, so a USB job has to be started with usb_adfu named
  // explicitly.
  if (text_of(body, "transport").value_or("ble") != transport) return refuse("firmware_upgrade_confirmation_stale");
  // USB leaves here; the target, profile and confirmation checks below apply to Bluetooth alone.
  if (transport == "usb_adfu") return start_usb(body, *target, *profile);
  if (*target != "mcu" && *target != "wifi_module") return refuse("firmware_upgrade_target_required");
  // The other profile words are known, but only this one proves its completion to the verification.
  if (*profile != "standard_actions") return refuse("firmware_upgrade_receiver_profile_required");
  if (!true_member(body, "confirmed")) return refuse("firmware_upgrade_confirmation_required");
  if (!recorder_running()) return refuse("firmware_upgrade_device_unavailable");

  BleTransfer transfer;
  std::string job_id, package_sha256, path;
  uint64_t package_size = 0, generation = 0;
  {
    std::lock_guard lock(mu_);
    // Run before the comparison with the body, so a recorder that changed since the last snapshot
    // gives the job a new id and the old confirmation is refused as stale.
    refresh_readiness_locked();
    if (is_active_phase(job_.phase)) return refuse("firmware_upgrade_operation_in_progress");
    if (is_verification_state(job_.phase)) return refuse("firmware_upgrade_verification_required");
    // A blocked job answers with its own blocker. Idle, failed or canceled jobs without one answer
    // that there is no package.
    if (job_.phase != "ready") return refuse(job_.blocker.value_or("firmware_upgrade_no_package"));
    if (text_of(body, "job_id") != job_.id || !names_binding(body, "device_id", bound_device_id_) ||
        !names_binding(body, "session_id", bound_session_id_))
      return refuse("firmware_upgrade_confirmation_stale");
    if (analysis_.is_null() || !prepared_) return refuse("firmware_upgrade_no_package");
    if (auto blocker = package_blocker(analysis_, prepared_)) return refuse(*blocker);
    if (!prepared_->has_target(*target)) return refuse("package_target_unsupported");
    if (!payload_bytes_) return refuse("firmware_upgrade_no_package");
    if (payload_bytes_->size() != prepared_->payload_bytes) return refuse("firmware_package_changed");
    // A body that omits both ids matches an unbound job in the comparison above, so the missing
    // recorder has to be caught here.
    if (!bound_device_id_ || !bound_session_id_) return refuse("recorder_not_connected");
    if (!package_path_) return refuse("firmware_upgrade_no_package");
    package_sha256 = core::json::member_text(analysis_, "sha256");
    const Value& size = core::json::member(analysis_, "size_bytes");
    // A size that is missing or not unsigned reads as 0, and a reread file of any other length
    // then counts as changed.
    package_size = size.is_number_unsigned() ? size.get<uint64_t>() : 0;
    path = *package_path_;
    // Every refusal lies above this line, so a refused start leaves the job's fields and the
    // generation as the readiness refresh left them.
    generation = ++generation_;
    job_id = job_.id;
    job_.phase = "preparing";
    job_.target = *target;
    job_.receiver_profile = "standard_actions";
    job_.transferred_bytes = 0;
    job_.total_bytes = payload_bytes_->size();
    job_.write_started = false;
    job_.error.reset();
    job_.blocker.reset();
    job_.completion.reset();
    job_.verification.reset();
    job_.verified_version.reset();
    target_kind_ = *target;
    // Raised in the same locked step that sets preparing. For a Bluetooth run it comes down when
    // start finds that no write began and the record is gone, or when verify has archived the
    // outcome.
    set_fence(true);
    ++revision_;
    transfer.payload = *payload_bytes_;
    transfer.target = *target;
    transfer.device_id = *bound_device_id_;
    transfer.session_id = *bound_session_id_;
  }

  BleTransferOutcome outcome;
  core::Result<firmware_package::PackageFileIdentity> reread = refuse("firmware_package_unavailable");
  // The file is read again only to prove it still matches what was confirmed; the bytes to send
  // come from the payload held in memory.
  try {
    reread = firmware_package::read_package_file(path, false);
  } catch (const std::exception&) {
    reread = refuse("firmware_package_unavailable");
  }
  if (!reread) {
    // Failures go into the outcome instead of returning, so the settling code below still takes
    // the job out of preparing.
    outcome.result = std::unexpected(reread.error());
  } else if (reread->sha256 != package_sha256 || reread->size != package_size) {
    outcome.result = refuse("firmware_package_changed");
  } else if (!ports_.run_ble_transfer) {
    outcome.result = refuse("firmware_upgrade_device_unavailable");
  } else {
    const std::string session = transfer.session_id;
    // Both callbacks hold a plain this and must not be kept beyond the service's life. The id and
    // generation are copied in, which lets a late call be recognised.
    transfer.admit = [this, job_id, generation, session](const std::string& firmware, const std::string& reported,
                                                         uint64_t battery) {
      return admit_receiver(job_id, generation, session, firmware, reported, battery);
    };
    transfer.progress = [this, job_id, generation](uint64_t bytes, bool staged) {
      record_transfer_progress(job_id, generation, bytes, staged);
    };
    outcome = ports_.run_ble_transfer(transfer);
  }

  std::lock_guard lock(mu_);
  if (job_.id != job_id || generation_ != generation) return snapshot_locked();
  if (outcome.result) {
    // A completed transfer proves that the image was staged, not that it runs, so the job waits
    // for verify.
    job_.phase = "awaiting_verification";
    job_.write_started = true;
    job_.transferred_bytes = outcome.bytes;
    job_.total_bytes = outcome.bytes;
    job_.completion = "validated_staged";
    job_.receiver_validated = true;
    job_.natural_disconnect = outcome.natural_disconnect;
    // Shown as awaiting verification only once the record saying so is on disk.
    if (auto written = write_record_locked(job_); !written) {
      // The evidence did not reach the disk, so both flags are withdrawn. With them cleared,
      // verify cannot settle this job as recovered_unverified.
      job_.receiver_validated = false;
      job_.natural_disconnect = false;
      job_.phase = "uncertain";
      job_.error = failure_code(written.error());
    }
  } else {
    // Either source is enough: if admission set the flag and the transfer reports no write, the
    // job still counts as written and becomes uncertain.
    job_.write_started = job_.write_started || outcome.write_started;
    job_.transferred_bytes = outcome.bytes;
    job_.error = failure_code(outcome.result.error());
    if (job_.write_started) {
      job_.phase = "uncertain";  // the fence stays up until a verification proves the outcome
    } else if (auto removed = remove_record_locked(); !removed) {
      // A record that could not be removed may turn up again at the next start as an uncertain
      // job, so the job already says so now.
      job_.phase = "uncertain";
      job_.error = failure_code(removed.error());
    } else {
      job_.phase = "failed";
      set_fence(false);
    }
  }
  ++revision_;
  return snapshot_locked();
}

// Asks the recorder which version it runs and compares it with the target and with the version
// recorded before the write. USB jobs take their own path, and their failures are journaled here.
core::Result<Value> FirmwareUpgradeService::verify(std::optional<std::string> binding_key) {
  bool usb = false;
  {
    std::lock_guard lock(mu_);
    usb = job_.transport == "usb_adfu";
  }
  if (usb) {
    auto verified = verify_usb();
    if (!verified) {
      std::lock_guard lock(mu_);
      journal("firmware_usb_verification", Value{{"job_id", job_.id},
                                                 {"phase", job_.phase},
                                                 {"error", failure_code(verified.error())},
                                                 {"transport", "usb_adfu"},
                                                 {"normal_return_verified", false},
                                                 {"usb_no_array_write_verified", false}});
    }
    return verified;
  }
  if (!recorder_running()) return refuse("firmware_upgrade_device_unavailable");
  BleReadBack request;
  std::string job_id;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // A job already in verifying is refused too, so two checks cannot overlap.
    if (job_.phase != "uncertain" && job_.phase != "awaiting_verification")
      return refuse("firmware_upgrade_verification_not_required");
    if (!target_kind_) return refuse("firmware_upgrade_target_required");
    if (!bound_device_id_) return refuse("firmware_upgrade_device_unavailable");
    if (!bound_session_id_) return refuse("firmware_fresh_session_required");
    generation = ++generation_;
    job_.phase = "verifying";
    ++revision_;
    job_id = job_.id;
    request.device_id = *bound_device_id_;
    request.session_id = *bound_session_id_;
    request.target = *target_kind_;
    request.binding_key = std::move(binding_key);
  }

  core::Result<std::string> version = refuse("firmware_upgrade_device_unavailable");
  if (ports_.read_back_version) {
    // An exception that escaped would leave the job in verifying, a phase from which a further
    // verify is refused.
    try {
      version = ports_.read_back_version(request);
    } catch (const std::exception&) {
      version = refuse("firmware_upgrade_device_unavailable");
    }
  }

  std::lock_guard lock(mu_);
  if (job_.id != job_id || generation_ != generation) return snapshot_locked();
  if (!version) {
    // A failed read proves nothing either way. The job returns to uncertain with the fence up, and
    // verify can be tried again.
    job_.phase = "uncertain";
    job_.verification = "failed";
    job_.error = failure_code(version.error());
    ++revision_;
    return snapshot_locked();
  }
  const std::string& v = *version;
  const std::optional<std::string>& before = recorded_before_version_;
  observed_version_ = v;
  job_.verified_version = v;
  std::optional<std::pair<const char*, const char*>> proven;
  // Success needs a known earlier version that differs from the target. With V1.2 recorded before
  // and the target read back now, the change itself is the proof.
  if (v == kExpectedVersion && before && *before != kExpectedVersion) {
    proven.emplace("succeeded", "target_verified");
  } else if (v == kExpectedVersion && before == std::optional<std::string>(kExpectedVersion) &&
             job_.receiver_profile == "standard_actions" && job_.completion == "validated_staged" &&
             job_.receiver_validated && job_.natural_disconnect) {
    // The recorder already ran the target before and took the whole staged image: it recovered.
    proven.emplace("recovered_unverified", "operational_recovery");
  } else if (before && *before == v) {
    // The version did not change, which is a result and not an error, so the error is cleared
    // while the job stays uncertain. A recorder that had the target before and lacks the full
    // staging evidence also ends here.
    job_.phase = "uncertain";
    job_.verification = "same_version";
    job_.error.reset();
  } else {
    job_.phase = "uncertain";
    job_.verification = "target_mismatch";
    // Reading the target with no earlier version recorded gives firmware_version_unproven. Reading
    // a version that is neither the target nor the earlier one gives firmware_version_mismatch.
    job_.error = v == kExpectedVersion ? "firmware_version_unproven" : "firmware_version_mismatch";
  }
  if (proven) {
    // Settled on a copy, which replaces job_ only once the record is archived. If archiving fails,
    // the job stays uncertain with the fence up and can be verified again.
    UpgradeJob settled = job_;
    settled.phase = proven->first;
    settled.verification = proven->second;
    settled.error.reset();
    if (auto archived = archive_record_locked(settled); archived) {
      job_ = std::move(settled);
      set_fence(false);
    } else {
      job_.phase = "uncertain";
      job_.error = failure_code(archived.error());
    }
  }
  ++revision_;
  return snapshot_locked();
}

}  // namespace firmware_upgrade
