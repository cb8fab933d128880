#include "firmware_upgrade/recovery_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/uuid.h"
#include "firmware_upgrade/phases.h"

namespace firmware_upgrade {

namespace fs = std::filesystem;

namespace {

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

// Only a record of a write that may have begun on a job this build can verify is restored.
bool record_is_verifiable(const RecoveryRecord& record, const FirmwareIdentity& identity) {
  const UpgradeJob& job = record.job;
  if (record.schema_version != 1 || !job.write_started || job.expected_version != kExpectedVersion) return false;
  if (!filled(job.device_id) || !filled(job.session_id) || !filled(job.source_sha256) || !filled(job.payload_sha256))
    return false;
  if (job.target != "mcu") return false;
  if (job.transport == "ble") return true;
  if (job.transport != "usb_adfu") return false;
  return job.receiver_profile == "usb_app_only" && job.payload_sha256->size() == 64 && !identity.app_sha256.empty() &&
         *job.payload_sha256 == identity.app_sha256 && job.usb_binding.is_object();
}

}  // namespace

core::Error record_error(std::string_view code) { return core::Error(std::string(code), std::string(code)); }

core::Status sync_parent_directory(const fs::path& path) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(record_error(kRecordUnavailable));
  if (!core::fs::fsync_dir(dir)) return std::unexpected(record_error(kRecordUnavailable));
  return {};
}

core::Status write_recovery_record(const fs::path& path, const UpgradeJob& job) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(record_error(kRecordUnavailable));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(record_error(kRecordUnavailable));
  RecoveryRecord record;
  record.schema_version = 1;
  record.job = job;
  core::fs::ReplaceOptions options;
  options.naming = core::fs::TempNaming::HiddenUuidTmp;
  options.hidden_stem = "firmware-recovery";
  options.mode = 0600;
  // The helper syncs the file and the folder; either failing is this record's one code.
  if (!core::fs::atomic_replace(path, record.to_json(), options)) return std::unexpected(record_error(kRecordUnavailable));
  return {};
}

core::Result<std::optional<UpgradeJob>> read_recovery_record(const fs::path& path, const FirmwareIdentity& identity) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<UpgradeJob>();
    return std::unexpected(record_error(kRecordUnavailable));
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxRecordBytes)
    return std::unexpected(record_error(kRecordInvalid));
  auto text = core::fs::read_file(path, kMaxRecordBytes + 1, /*follow_symlinks=*/false);
  if (!text) return std::unexpected(record_error(kRecordUnavailable));
  if (text->size() > kMaxRecordBytes) return std::unexpected(record_error(kRecordInvalid));
  auto record = RecoveryRecord::from_json(*text);
  if (!record || !record_is_verifiable(*record, identity)) return std::unexpected(record_error(kRecordInvalid));
  return std::optional<UpgradeJob>(std::move(record->job));
}

core::Status remove_recovery_record(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(record_error(kRecordUnavailable));
  }
  return sync_parent_directory(path);
}

core::Status archive_recovery_record(const fs::path& path, const UpgradeJob& job) {
  const auto id = core::canonical_uuid(job.id);
  if (!id) return std::unexpected(record_error(kRecordInvalid));
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(record_error(kRecordUnavailable));
  const fs::path history = dir / kHistoryFolder;
  TRY(write_recovery_record(history / (*id + "-" + core::new_uuid_v4() + ".json"), job));
  TRY(sync_parent_directory(history));
  return remove_recovery_record(path);
}

bool recovery_record_present(const core::Result<fs::path>& data_dir) {
  if (!data_dir) return true;
  struct stat st{};
  if (::lstat((*data_dir / kRecoveryFileName).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

}  // namespace firmware_upgrade
