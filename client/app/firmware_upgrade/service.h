#pragma once
// The one firmware upgrade job of the process and the actions that drive it.
//
// Phases (UpgradeJob::phase) and who sets them here: "idle" at creation and by reset; "canceled" by
// cancel; "ready"/"blocked" by the USB readiness refresh; "uncertain" at creation from a recovery
// record (or from a record that could not be read). The phases of a running transfer and of its
// verification belong to the transfer paths.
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

#include "core/error.h"
#include "core/json.h"
#include "firmware_upgrade/firmware_identity.h"
#include "firmware_upgrade/recovery_record.h"
#include "firmware_upgrade/usb_material.h"

namespace firmware_upgrade {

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
};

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

  const core::Result<std::filesystem::path> recovery_path_;
  const FirmwareIdentity identity_;
  const FirmwareUpgradePorts ports_;
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex mu_;
  UpgradeJob job_;                                    // guarded by mu_
  std::optional<UsbFirmwareMaterial> usb_plan_;       // guarded by mu_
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
