#pragma once
// `firmware-upgrade-recovery.json`: the job whose write may have begun and whose outcome is not
// settled, written before the first byte reaches the recorder so that a crash at any later point
// is found at the next start; archived into `firmware-upgrade-history` when a verification settles
// it. Every failure is one of the two codes below (as message and reason), never an OS text.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "firmware_upgrade/firmware_identity.h"
#include "firmware_upgrade/recovery_record.h"

namespace firmware_upgrade {

inline constexpr std::string_view kRecordUnavailable = "firmware_recovery_record_unavailable";
inline constexpr std::string_view kRecordInvalid = "firmware_recovery_record_invalid";
inline constexpr std::string_view kHistoryFolder = "firmware-upgrade-history";
inline constexpr uint64_t kMaxRecordBytes = 65'536;

core::Error record_error(std::string_view code);

// Temporary file beside the target (".firmware-recovery-<uuid>.tmp"), synced, renamed over it,
// folder synced. On failure an earlier record stays as it was.
core::Status write_recovery_record(const std::filesystem::path& path, const UpgradeJob& job);
// No file: nothing. A record that does not say a verifiable write may have begun: invalid.
core::Result<std::optional<UpgradeJob>> read_recovery_record(const std::filesystem::path& path,
                                                             const FirmwareIdentity& identity);
// A missing file is success.
core::Status remove_recovery_record(const std::filesystem::path& path);
// Writes the job to the history folder beside `path` as "<id>-<uuid>.json", then removes `path`.
core::Status archive_recovery_record(const std::filesystem::path& path, const UpgradeJob& job);
core::Status sync_parent_directory(const std::filesystem::path& path);
// Whether a record may be present in `data_dir`: false only when it is known to be absent.
bool recovery_record_present(const core::Result<std::filesystem::path>& data_dir);

}  // namespace firmware_upgrade
