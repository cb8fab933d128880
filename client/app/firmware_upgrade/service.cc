#include "firmware_upgrade/service.h"

#include "core/paths.h"
#include "core/pending.h"
#include "core/uuid.h"
#include "firmware_upgrade/phases.h"
#include "firmware_upgrade/recovery_file.h"

namespace firmware_upgrade {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

std::unexpected<core::Error> refuse(std::string_view code) { return std::unexpected(record_error(code)); }

bool active_or_unproven(std::string_view phase) { return is_active_phase(phase) || is_verification_state(phase); }

std::optional<std::string> text_of(const Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool true_member(const Value& v, std::string_view key) {
  if (!v.is_object()) return false;
  const auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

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
    job = std::move(**read);
    job.phase = "uncertain";
    job.error = "firmware_recovery_required";
    job.verification.reset();
  }
  auto service = std::shared_ptr<FirmwareUpgradeService>(
      new FirmwareUpgradeService(std::move(path), std::move(identity), std::move(ports), std::move(job)));
  if (service->ports_.set_fence) service->ports_.set_fence(is_verification_state(service->job_.phase));
  return service;
}

FirmwareUpgradeService::FirmwareUpgradeService(core::Result<fs::path> recovery_path, FirmwareIdentity identity,
                                               FirmwareUpgradePorts ports, UpgradeJob job)
    : recovery_path_(std::move(recovery_path)),
      identity_(std::move(identity)),
      ports_(std::move(ports)),
      job_(std::move(job)) {
  bound_device_id_ = job_.device_id;
  bound_session_id_ = job_.session_id;
  recorded_before_version_ = job_.before_version;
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

Value FirmwareUpgradeService::device_view() const {
  if (ports_.device_view) return ports_.device_view();
  return Value{{"supported", false},     {"platform", core::paths::platform_os()},
               {"phase", "unavailable"}, {"recording", nullptr},
               {"device_connected", false}, {"device_id", nullptr},
               {"session_id", nullptr},  {"device_name", nullptr},
               {"bluetooth", "not_checked"}, {"wifi_phase", nullptr},
               {"firmware_version", nullptr}, {"wifi_firmware_version", nullptr},
               {"busy", nullptr}};
}

Value FirmwareUpgradeService::snapshot_locked() {
  const Value device = device_view();
  const Value usb = ports_.usb_status ? ports_.usb_status()
                                      : Value{{"supported", false}, {"authorization", "failed"},
                                              {"reason", "usb_library_unavailable"}};
  const auto member_text = [&](const char* name) {
    const auto it = usb.find(name);
    return it == usb.end() ? std::string("null") : it->dump();
  };
  {
    // A steady USB state is journaled once; each change of authorisation or reason once more.
    const std::string key = member_text("authorization") + ":" + member_text("reason");
    std::lock_guard lock(admission_mu_);
    if (usb_admission_key_ != key) {
      if (ports_.journal_event) {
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
  job.erase("usb_binding");
  job.erase("usb_mutation_proof");
  job["can_cancel"] = !job_.write_started && !active_or_unproven(job_.phase);
  // No package is analysed in this build yet, so there are no transport rows to project.
  return Value{{"analysis", nullptr}, {"device", device},       {"job", std::move(job)},
               {"platform", core::paths::platform_os()},        {"revision", revision_},
               {"transports", Value::array()},                  {"usb", usb}};
}

void FirmwareUpgradeService::refresh_usb_readiness_locked() {
  const Value usb = ports_.usb_status ? ports_.usb_status() : Value::object();
  const Value device = device_view();
  std::optional<std::string> blocker;
  const auto reason = text_of(usb, "reason");
  if (!usb_plan_) {
    blocker = "usb_package_unsupported";
  } else if (true_member(device, "recording") || true_member(device, "busy")) {
    blocker = "recorder_busy";
  } else if (usb.contains("selected_device_id") && !usb["selected_device_id"].is_null()) {
    if (text_of(usb, "authorization") != "attached") blocker = reason.value_or("usb_attachment_required");
  } else if (reason == "usb_provisioning_required") {
    blocker = reason;
  } else if (true_member(usb, "supported")) {
    blocker = "usb_device_required";
  } else {
    blocker = reason.value_or("usb_platform_unsupported");
  }
  const auto selected = text_of(usb, "selected_device_id");
  const auto session = text_of(usb, "session_id");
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

core::Result<Value> FirmwareUpgradeService::snapshot() {
  std::lock_guard lock(mu_);
  // A waiting Bluetooth job follows the recorder only once a package is analysed; a USB job
  // follows the USB library's state whatever its phase.
  if (job_.transport == "usb_adfu" && (job_.phase == "ready" || job_.phase == "blocked")) refresh_usb_readiness_locked();
  return snapshot_locked();
}

core::Result<Value> FirmwareUpgradeService::reset() {
  std::lock_guard lock(mu_);
  if (is_active_phase(job_.phase)) return refuse("firmware_upgrade_operation_in_progress");
  if (is_verification_state(job_.phase)) return refuse("firmware_upgrade_verification_required");
  if (job_.write_started && job_.phase != "succeeded" && job_.phase != "recovered_unverified")
    return refuse("firmware_upgrade_verification_required");
  ++generation_;
  usb_plan_.reset();
  package_path_.reset();
  job_ = UpgradeJob::idle();
  bound_device_id_.reset();
  bound_session_id_.reset();
  recorded_before_version_.reset();
  target_kind_.reset();
  ++revision_;
  return snapshot_locked();
}

core::Result<Value> FirmwareUpgradeService::cancel() {
  std::lock_guard lock(mu_);
  if (is_active_phase(job_.phase)) return refuse("firmware_upgrade_operation_in_progress");
  if (is_verification_state(job_.phase) || job_.write_started) return refuse("firmware_upgrade_verification_required");
  ++generation_;
  job_.phase = "canceled";
  job_.usb_phase.reset();
  job_.blocker.reset();
  job_.error.reset();
  ++revision_;
  return snapshot_locked();
}

core::Result<Value> FirmwareUpgradeService::select_transport(std::string_view transport) {
  std::lock_guard lock(mu_);
  if (active_or_unproven(job_.phase)) return refuse("firmware_upgrade_verification_required");
  // With a package chosen the job is analysed again for the new transport; no package can be
  // analysed in this build yet.
  if (package_path_) return core::pending("subsystem 27: firmware_upgrade::preflight");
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
  auto selected = ports_.usb_call("select", Value{{"device_id", std::string(device_id)}});
  if (!selected) return std::unexpected(selected.error());
  ++generation_;
  job_.id = core::new_uuid_v4();
  job_.usb_idle_confirmed = false;
  job_.usb_power_confirmed = false;
  refresh_usb_readiness_locked();
  ++revision_;
  return snapshot_locked();
}

}  // namespace firmware_upgrade
