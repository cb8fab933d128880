#pragma once
// The user's consent to diagnostic reports that carry transcripts and audio:
// `diagnostic-report-consent.json` in the application data directory, read when the diagnostic SDK
// opens (before the workspace is open, so it cannot live in the workspace's preferences). Read
// strictly: anything but a whole record of this version is no consent.
#include <cstdint>
#include <filesystem>

#include "core/error.h"

namespace diagnostic_bridge {

inline constexpr const char* kReportConsentFileName = "diagnostic-report-consent.json";
inline constexpr uint32_t kReportConsentVersion = 1;
inline constexpr const char* kReportConsentSaveFailed = "Could not save the diagnostic report choice";

// True only for {"consent_version": 1, "reports_with_content": true} in a plain file of at most
// 1 KiB (a link, a missing, damaged or foreign record: false).
bool read_report_consent(const std::filesystem::path& data_dir);

// Replaces the record atomically (mode 0600); any failure is kReportConsentSaveFailed (reason
// "diagnostic_consent_save_failed") and leaves the previous record whole.
core::Status save_report_consent(const std::filesystem::path& data_dir, bool consent);

}  // namespace diagnostic_bridge
