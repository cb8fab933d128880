#pragma once
// The firmware upgrade job as kept in `firmware-upgrade-recovery.json` while an upgrade runs, so
// that an upgrade cut short can be recognised at the next start; the same job form is the `job`
// member of the reported firmware upgrade status.
//
// `UpgradeJob` holds its `Witness` (the proof of what the write did and what was verified), whose
// eight keys sit directly in the job's object right after `usb_phase`. Reading the job:
//   - only the object form (an array is a type error naming "struct UpgradeJob");
//   - the job's own members: repeated ones refused, required ones checked in declared order;
//   - every other member is set aside (any well-formed JSON; repeats allowed), then the Witness
//     takes its keys from them (a Witness key given twice: "duplicate field"); the rest is dropped.
// A defaulted member given as null is refused, except `usb_binding`, which holds any JSON value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "firmware_upgrade/usb_mutation_proof_record.h"

namespace firmware_upgrade {

inline constexpr std::string_view kRecoveryFileName = "firmware-upgrade-recovery.json";

struct Witness {
  bool image_readback_verified = false;
  bool protected_ranges_verified = false;
  bool normal_return_verified = false;
  uint32_t verified_sectors = 0;
  bool array_mutation_started = false;
  bool usb_no_array_write_verified = false;
  std::optional<std::string> extent_sha256;
  std::optional<std::string> protected_sha256;

  bool operator==(const Witness&) const = default;

  static const core::json::Schema<Witness>& schema();
  // Its own object, every key present, digests without a value as null.
  std::string to_json() const;
};

struct UpgradeJob {
  std::string transport = "ble";
  std::optional<std::string> usb_phase;
  Witness witness;
  uint32_t total_sectors = 0;
  core::json::Value usb_binding;  // any JSON value, null included
  std::optional<UsbMutationProof> usb_mutation_proof;
  bool usb_idle_confirmed = false;
  bool usb_power_confirmed = false;
  std::string id;
  std::string phase;
  std::optional<std::string> target;
  std::optional<std::string> receiver_profile;
  bool write_started = false;
  bool receiver_validated = false;
  bool natural_disconnect = false;
  uint64_t transferred_bytes = 0;
  uint64_t total_bytes = 0;
  std::optional<std::string> blocker;
  std::optional<std::string> error;
  std::optional<std::string> verification;
  std::optional<std::string> completion;
  std::optional<std::string> before_version;
  std::optional<std::string> verified_version;
  std::optional<std::string> expected_version;
  std::optional<std::string> device_id;
  std::optional<std::string> session_id;
  std::optional<std::string> source_sha256;
  std::optional<std::string> payload_sha256;
  std::optional<uint8_t> battery_percent;
  uint8_t battery_min_percent = 0;

  // A fresh job: new id, "idle", expecting "V1.3.2" at a battery of at least 30 %.
  static UpgradeJob idle();

  static const core::json::Schema<UpgradeJob>& schema();
  static core::Result<UpgradeJob> from_json(std::string_view text);
  // Compact text (inside the recovery file) and the value tree (inside the reported status):
  // all thirty-seven keys, optional ones without a value as null.
  std::string to_json() const;
  core::json::Value to_value() const;
};

struct RecoveryRecord {
  uint32_t schema_version = 1;  // the service accepts only 1; the record reads any
  UpgradeJob job;

  static const core::json::Schema<RecoveryRecord>& schema();
  static core::Result<RecoveryRecord> from_json(std::string_view text);
  // The file's text: one compact object, `schema_version` then `job`.
  std::string to_json() const;
};

}  // namespace firmware_upgrade
