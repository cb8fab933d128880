/*
 * Stores the user's choice as a small JSON object and reads it back. Both functions use the same
 * path, and the reader's checks on member count, version and types have to match what the writer
 * puts out, or a saved consent would read as a refusal.
 */
#include "diagnostic_bridge/report_consent.h"

#include "core/fs.h"
#include "core/json.h"
#include "shared/small_file.h"

namespace diagnostic_bridge {

namespace {

constexpr uint64_t kMaxConsentRecordBytes = 1024;

std::filesystem::path consent_path(const std::filesystem::path& data_dir) { return data_dir / kReportConsentFileName; }

}  // namespace

bool read_report_consent(const std::filesystem::path& data_dir) {
  auto text = shared::read_small_regular_file(consent_path(data_dir),
                                             {.max_bytes = kMaxConsentRecordBytes, .set_aside_role = "report-consent"});
  if (!text) return false;
  auto record = core::json::parse(*text);
  // Exactly two members are accepted: {"consent_version": 1, "reports_with_content": true, "x": 0}
  // gives false, so a member added to the writer needs a change here too.
  if (!record || !record->is_object() || record->size() != 2) return false;
  const auto& version = core::json::member(*record, "consent_version");
  const auto& consent = core::json::member(*record, "reports_with_content");
  return version.is_number_unsigned() && version.get<uint64_t>() == kReportConsentVersion && consent.is_boolean() &&
         consent.get<bool>();
}

core::Status save_report_consent(const std::filesystem::path& data_dir, bool consent) {
  const core::json::Value record{{"consent_version", kReportConsentVersion}, {"reports_with_content", consent}};
  if (!core::fs::atomic_replace(consent_path(data_dir), core::json::write_compact(record) + "\n"))
    return core::fail(kReportConsentSaveFailed, "diagnostic_consent_save_failed");
  return {};
}

}  // namespace diagnostic_bridge
