#pragma once
// The diagnostics ZIP: a preview collects the evidence of the chosen scope, writes one complete
// ZIP into the staging folder and answers a token naming it; an export moves exactly that staged
// ZIP to the user's destination (never over an existing file, never into the data folder).
//
// Staged archives live in <data>/diagnostic-staging as <token>.zip; each preview and export first
// prunes archives older than an hour and all but the four newest.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace diagnostics {

struct DiagnosticExportOptions {
  std::string scope = "24h";  // "24h", "7d" or "task"
  std::optional<std::string> task_id;
  bool redact_personal = false;
  bool include_media = false;
};
core::Result<DiagnosticExportOptions> parse_export_options(const core::json::Value& options);

inline constexpr uint64_t kZipLimitBytes = 268'435'456;
inline constexpr std::string_view kBudgetText =
    "The selected diagnostics exceed 256 MiB. Choose one task or turn off source media.";
inline constexpr std::string_view kStaleText =
    "Diagnostics changed or have not been reviewed. Refresh the estimate before exporting.";
inline constexpr std::string_view kVerifyText =
    "The diagnostic ZIP could not be verified. Choose another folder and retry.";

struct CollectedEntry {
  std::string name;
  std::string bytes;
};
struct CollectedMedia {
  std::string recording_id;
  std::string name;
  std::filesystem::path source;
  uint64_t size = 0;
};

struct DiagnosticCollection {
  std::vector<CollectedEntry> entries;
  std::vector<CollectedMedia> media;
  std::vector<core::json::Value> task_options;
  std::set<std::string> recording_ids;
  std::set<std::string> selectable;
  std::set<std::string> warnings;
  core::json::Value journal;
  core::json::Value os_crash;
};

uint64_t estimated_bytes(const DiagnosticCollection& c);
core::Status check_size_budget(const DiagnosticCollection& c);
// <section>/<n>.json with the value pretty-printed; the budget applies after appending.
core::Status add_json_entry(DiagnosticCollection& c, std::string_view section, const core::json::Value& value);
// The value with credentials removed from every text and member name and, with redact_personal,
// member names outside the readable set replaced by their digests.
core::json::Value redact_document(const core::json::Value& value, bool redact_personal);
core::Status add_section_record(DiagnosticCollection& c, std::string_view section, const core::json::Value& value,
                                bool redact_personal);

// What the export reads from the layers above it.
struct ExportContext {
  std::filesystem::path data_dir;
  std::string app_version;
  // The diagnostic SDK's health (or its "not initialized" form).
  std::function<core::json::Value()> sdk_status;
  // The running binary's SHA-256 as the journal knows it.
  std::function<std::optional<std::string>()> binary_sha256;
};

core::Result<std::filesystem::path> staging_dir(const std::filesystem::path& data_dir);
void prune_staging(const std::filesystem::path& staging);
std::filesystem::path partial_path(const std::filesystem::path& target);
core::Status verify_staged_zip(const std::filesystem::path& path, size_t expected_entries);
std::string write_error_text(int err);

core::Result<core::json::Value> plan_export(const ExportContext& context, const core::json::Value& options);
core::Result<core::json::Value> export_zip(const ExportContext& context, const core::json::Value& options,
                                           const std::string& destination, std::string& stage);

// Tells the diagnostic SDK how an export ended (a failure with its stage label, a success with
// its size).
void report_export_outcome(const core::Result<core::json::Value>& outcome, const std::string& stage);

}  // namespace diagnostics
