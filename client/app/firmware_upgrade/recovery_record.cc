#include "firmware_upgrade/recovery_record.h"

#include "core/uuid.h"
#include "firmware_upgrade/phases.h"

namespace firmware_upgrade {

namespace cj = core::json;

const cj::Schema<Witness>& Witness::schema() {
  static const auto s =
      cj::Schema<Witness>("Witness")
          .field(cj::defaulted("image_readback_verified", &Witness::image_readback_verified))
          .field(cj::defaulted("protected_ranges_verified", &Witness::protected_ranges_verified))
          .field(cj::defaulted("normal_return_verified", &Witness::normal_return_verified))
          .field(cj::defaulted("verified_sectors", &Witness::verified_sectors))
          .field(cj::defaulted("array_mutation_started", &Witness::array_mutation_started))
          .field(cj::defaulted("usb_no_array_write_verified", &Witness::usb_no_array_write_verified))
          .field(cj::optional("extent_sha256", &Witness::extent_sha256))
          .field(cj::optional("protected_sha256", &Witness::protected_sha256));
  return s;
}

std::string Witness::to_json() const { return cj::to_text(*this); }

const cj::Schema<UpgradeJob>& UpgradeJob::schema() {
  using J = UpgradeJob;
  static const auto s = cj::Schema<J>("UpgradeJob")
                            .field(cj::defaulted("transport", &J::transport, std::string("ble")))
                            .field(cj::optional("usb_phase", &J::usb_phase))
                            .field(cj::flattened(&J::witness))
                            .field(cj::defaulted("total_sectors", &J::total_sectors))
                            .field(cj::defaulted("usb_binding", &J::usb_binding))
                            .field(cj::optional("usb_mutation_proof", &J::usb_mutation_proof))
                            .field(cj::defaulted("usb_idle_confirmed", &J::usb_idle_confirmed))
                            .field(cj::defaulted("usb_power_confirmed", &J::usb_power_confirmed))
                            .field(cj::required("id", &J::id))
                            .field(cj::required("phase", &J::phase))
                            .field(cj::optional("target", &J::target))
                            .field(cj::optional("receiver_profile", &J::receiver_profile))
                            .field(cj::required("write_started", &J::write_started))
                            .field(cj::defaulted("receiver_validated", &J::receiver_validated))
                            .field(cj::defaulted("natural_disconnect", &J::natural_disconnect))
                            .field(cj::required("transferred_bytes", &J::transferred_bytes))
                            .field(cj::required("total_bytes", &J::total_bytes))
                            .field(cj::optional("blocker", &J::blocker))
                            .field(cj::optional("error", &J::error))
                            .field(cj::optional("verification", &J::verification))
                            .field(cj::optional("completion", &J::completion))
                            .field(cj::optional("before_version", &J::before_version))
                            .field(cj::optional("verified_version", &J::verified_version))
                            .field(cj::optional("expected_version", &J::expected_version))
                            .field(cj::optional("device_id", &J::device_id))
                            .field(cj::optional("session_id", &J::session_id))
                            .field(cj::optional("source_sha256", &J::source_sha256))
                            .field(cj::optional("payload_sha256", &J::payload_sha256))
                            .field(cj::optional("battery_percent", &J::battery_percent))
                            .field(cj::required("battery_min_percent", &J::battery_min_percent));
  return s;
}

UpgradeJob UpgradeJob::idle() {
  UpgradeJob job;
  job.id = core::new_uuid_v4();
  job.phase = "idle";
  job.expected_version = std::string(kExpectedVersion);
  job.battery_min_percent = kBatteryMinPercent;
  return job;
}

core::Result<UpgradeJob> UpgradeJob::from_json(std::string_view text) { return cj::from_text<UpgradeJob>(text); }

std::string UpgradeJob::to_json() const { return cj::to_text(*this); }

cj::Value UpgradeJob::to_value() const { return cj::to_value(*this); }

const cj::Schema<RecoveryRecord>& RecoveryRecord::schema() {
  static const auto s = cj::Schema<RecoveryRecord>("RecoveryRecord")
                            .field(cj::required("schema_version", &RecoveryRecord::schema_version))
                            .field(cj::required("job", &RecoveryRecord::job))
                            .allow_array_form();
  return s;
}

core::Result<RecoveryRecord> RecoveryRecord::from_json(std::string_view text) {
  return cj::from_text<RecoveryRecord>(text);
}

std::string RecoveryRecord::to_json() const { return cj::to_text(*this); }

}  // namespace firmware_upgrade
