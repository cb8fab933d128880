#pragma once
// The one firmware upgrade job of the process and the actions that drive it.
//
// Phases (UpgradeJob::phase): "idle" at creation and by reset; "analyzing" -> "ready"/"blocked"/
// "failed" by preflight; "ready"/"blocked" again by the readiness refreshes; "canceled" by cancel;
// "preparing" -> "transferring"/"staged_ack" -> "awaiting_verification" (or "failed" before the first
// write, "uncertain" after it) by the Bluetooth run; "verifying" -> "succeeded"/"recovered_unverified"/
// "uncertain" by verify; "uncertain" at creation from a recovery record (or one that could not be read).
// Over USB: "preparing" -> "transferring"/"finalizing" with `usb_phase` naming the write's step ->
// "awaiting_verification" (or "failed" before the first step, "uncertain" after it) by start; verify
// proves it from the job's witness and the evidence folder, or leaves "awaiting_verification".
//
// Long actions decide under the mutex, run without it, and apply their result only while the job
// id and `generation` are the ones they started with.
//
// Fence: while the job is in a verification state the recorder service's firmware fence is on, so
// no other recorder work runs until a proven verification settles the job.
//
// Locking: one mutex guards the whole upgrade state; the USB admission key has its own, taken only
// inside the snapshot (state lock -> admission lock). No file operation but the recovery record's
// runs under the state lock.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "firmware_package/inspection.h"
#include "firmware_upgrade/firmware_identity.h"
#include "firmware_upgrade/recovery_record.h"
#include "firmware_upgrade/usb_material.h"

namespace core {
class Clock;
}
namespace firmware_usb {
struct UsbProgress;
struct UsbWriteOutcome;
}  // namespace firmware_usb

namespace firmware_upgrade {

// What preflight learns of a package: the inspection and, for the USB transport, what it writes.
struct PreflightInspection {
  firmware_package::PackageInspection inspection;
  std::optional<UsbFirmwareMaterial> usb;
};

// One Bluetooth write of the prepared payload. `admit` is called once before the first write with
// the recorder's firmware version, its session and battery; its error stops the transfer unwritten.
struct BleTransfer {
  std::vector<uint8_t> payload;
  std::string target;  // "mcu" or "wifi_module"
  std::string device_id;
  std::string session_id;
  std::function<core::Status(const std::string& firmware, const std::string& session, uint64_t battery)> admit;
  std::function<void(uint64_t bytes, bool staged)> progress;
};

struct BleTransferOutcome {
  core::Status result;
  bool write_started = false;
  uint64_t bytes = 0;
  bool natural_disconnect = false;  // the recorder closed the link by itself after the transfer
};

// The reconnection after a write: the same recorder, a fresh session, the optional key.
struct BleReadBack {
  std::string device_id;
  std::string session_id;  // the session before the write; the new one must differ
  std::string target;
  std::optional<std::string> binding_key;
};

// What the service reaches outside itself, handed in at set-up.
struct FirmwareUpgradePorts {
  // The recorder service's firmware fence; empty while the recorder service is not running.
  std::function<void(bool on)> set_fence;
  // The recorder's firmware device view; empty while the recorder service is not running.
  std::function<core::json::Value()> device_view;
  // The USB library: one command (an error is its code), and its status object.
  std::function<core::Result<core::json::Value>(std::string_view command, const core::json::Value& args)> usb_call;
  std::function<core::json::Value()> usb_status;
  // The recorder diagnostics journal.
  std::function<void(std::string_view event, core::json::Value fields)> journal_event;
  // Claims the recorder's operation slot for the firmware upgrade; the slot is free again when the
  // last copy of the handle is dropped.
  std::function<core::Result<std::shared_ptr<void>>()> claim_recorder;
  // Whether the recorder service is running; empty counts as not running.
  std::function<bool()> recorder_running;
  // Inspects a package file (and extracts the USB material when asked); run without the mutex.
  std::function<core::Result<PreflightInspection>(const std::string& path, bool usb)> inspect;
  // Claims the recorder, writes, drops a link the write left unusable and releases the recorder.
  std::function<BleTransferOutcome(BleTransfer& transfer)> run_ble_transfer;
  // Claims the recorder, reconnects with a fresh session and reads the target's firmware version.
  std::function<core::Result<std::string>(const BleReadBack& request)> read_back_version;
  // Whether the recorder operation held for a USB write was asked to stop; empty: never.
  std::function<bool(const std::shared_ptr<void>& operation)> operation_cancelled;
  // The clock of the USB write's session deadline; the real clock when empty.
  const core::Clock* clock = nullptr;
  // The executable whose digest the USB evidence carries; the running program when empty.
  std::filesystem::path program;
};

// The inspection preflight runs: the package report (with the conversion of the recognised factory
// package) and, for the USB transport, the images the USB path writes.
core::Result<PreflightInspection> inspect_for_preflight(const std::string& path, bool usb,
                                                        const FirmwareIdentity& identity);

// The receiver profiles of a Bluetooth receiver; any other text is
// "firmware_upgrade_receiver_profile_required".
core::Result<std::string> parse_receiver_profile(std::string_view text);
// Why an analysed package cannot go over Bluetooth, or nothing.
std::optional<std::string> package_blocker(const core::json::Value& report,
                                           const std::optional<firmware_package::PreparedPayload>& prepared);
// The five transport rows for a device view and an analysed package (the USB row before admission).
core::json::Value project_transports(const core::json::Value& device, const core::json::Value& report,
                                     const std::optional<firmware_package::PreparedPayload>& prepared);
// The package blocker, else the "ble" row's reason unless it is "ready".
std::optional<std::string> start_blocker(const core::json::Value& report,
                                         const std::optional<firmware_package::PreparedPayload>& prepared,
                                         const core::json::Value& transports);

class FirmwareUpgradeService {
 public:
  // Restores the job from the recovery record in `data_dir` and settles the fence. An error in
  // place of the folder makes every record operation answer "firmware_recovery_record_unavailable".
  static std::shared_ptr<FirmwareUpgradeService> create(const core::Result<std::filesystem::path>& data_dir,
                                                        FirmwareIdentity identity, FirmwareUpgradePorts ports);

  // The actions; each answers the status snapshot or refuses with a code.
  core::Result<core::json::Value> snapshot();
  core::Result<core::json::Value> reset();
  core::Result<core::json::Value> cancel();
  core::Result<core::json::Value> select_transport(std::string_view transport);
  core::Result<core::json::Value> select_usb_device(std::string_view device_id);
  core::Result<core::json::Value> usb_authorize();
  core::Result<core::json::Value> preflight(std::string_view path, std::string_view transport);
  // `body` as the command gives it: target, receiver_profile, confirmed, transport, job_id, device_id,
  // session_id.
  core::Result<core::json::Value> start(const core::json::Value& body);
  core::Result<core::json::Value> verify(std::optional<std::string> binding_key);

  UpgradeJob job() const;
  uint64_t revision() const;
  // Where the recovery record lives, or the code every record operation answers instead.
  const core::Result<std::filesystem::path>& recovery_path() const { return recovery_path_; }

 private:
  FirmwareUpgradeService(core::Result<std::filesystem::path> recovery_path, FirmwareIdentity identity,
                         FirmwareUpgradePorts ports, UpgradeJob job);

  core::json::Value device_view() const;
  core::json::Value snapshot_locked();
  void refresh_usb_readiness_locked();
  void refresh_readiness_locked();
  bool recorder_running() const { return ports_.recorder_running && ports_.recorder_running(); }
  void set_fence(bool on) const {
    if (ports_.set_fence) ports_.set_fence(on);
  }
  core::Status release_usb_operation_locked();
  core::Status discard_usb_recovery_record_locked();
  core::Status write_record_locked(const UpgradeJob& job) const;
  core::Status remove_record_locked() const;
  core::Status archive_record_locked(const UpgradeJob& job) const;
  core::Status admit_receiver(const std::string& job_id, uint64_t generation, const std::string& session,
                              const std::string& firmware, const std::string& reported_session, uint64_t battery);
  void record_transfer_progress(const std::string& job_id, uint64_t generation, uint64_t bytes, bool staged);
  core::Result<core::json::Value> start_usb(const core::json::Value& body, const std::string& target,
                                            const std::string& profile);
  firmware_usb::UsbWriteOutcome run_usb_write_task(const std::string& job_id, uint64_t generation,
                                                   const std::string& device_id, const std::string& session_id,
                                                   const std::string& package_path, const UsbFirmwareMaterial& material,
                                                   std::shared_ptr<void> operation);
  core::Status record_usb_progress(const std::string& job_id, uint64_t generation,
                                   const std::shared_ptr<void>& operation, const UsbFirmwareMaterial& material,
                                   const std::string& binding_sha256, const firmware_usb::UsbProgress& report);
  core::Result<core::json::Value> verify_usb();
  void journal(std::string_view event, core::json::Value fields) const {
    if (ports_.journal_event) ports_.journal_event(event, std::move(fields));
  }

  const core::Result<std::filesystem::path> recovery_path_;
  const FirmwareIdentity identity_;
  const FirmwareUpgradePorts ports_;
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex mu_;
  UpgradeJob job_;                                    // guarded by mu_
  std::optional<UsbFirmwareMaterial> usb_plan_;       // guarded by mu_
  core::json::Value analysis_;                        // guarded by mu_; null when none
  std::optional<firmware_package::PreparedPayload> prepared_;  // guarded by mu_
  std::optional<std::vector<uint8_t>> payload_bytes_;          // guarded by mu_
  std::optional<std::string> observed_version_;       // guarded by mu_
  std::shared_ptr<void> usb_operation_;               // guarded by mu_; the claim of usb_authorize
  std::optional<std::string> package_path_;           // guarded by mu_
  std::optional<std::string> bound_device_id_;        // guarded by mu_
  std::optional<std::string> bound_session_id_;       // guarded by mu_
  std::optional<std::string> recorded_before_version_;  // guarded by mu_
  std::optional<std::string> target_kind_;            // guarded by mu_
  uint64_t revision_ = 0;                             // guarded by mu_

  std::mutex admission_mu_;
  std::optional<std::string> usb_admission_key_;  // guarded by admission_mu_
};

}  // namespace firmware_upgrade
