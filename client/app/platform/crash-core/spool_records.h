#pragma once
// The records of the crash-report spool: a report's manifest and upload state (files of its
// report folder), the upload ticket, and the forms the spool's callers get back. Each record is a
// field table: compact text in declared order with null for an absent optional member; reading
// skips unknown members, refuses a repeated one and names the first missing required one.
//
// Spool layout: <spool>/raw holds crash files and session markers waiting for reconcile;
// <spool>/reports/<report id>/ holds report.<ext>, manifest.json and upload-state.json.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "capture_context.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/record.h"

namespace calbrest_crash_core {

enum class CrashKind { Minidump, PanicLog, AppleDiagnostic };
enum class UploadStatus { Pending, Uploading, Failed, Uploaded };

std::string_view kind_text(CrashKind kind);
// "dmp", "panic.txt", "ips": the report file is "report." + this.
std::string_view kind_extension(CrashKind kind);
std::optional<CrashKind> parse_kind(std::string_view text);

inline constexpr uint64_t kMaxReportBytes = 268'435'456;  // 256 MiB, inclusive

struct CrashManifest {
  uint32_t schema_version = 1;
  std::string report_id;
  std::string app_id;
  std::string app_version;
  std::string environment;
  std::string platform;
  std::string architecture;
  std::optional<std::string> installation_id;
  CrashKind kind = CrashKind::Minidump;
  uint64_t created_at_epoch_ms = 0;
  std::string file_name;
  uint64_t size_bytes = 0;
  std::string sha256;
  UploadPolicy upload_policy = UploadPolicy::Ask;

  bool operator==(const CrashManifest&) const = default;
  static const core::json::Schema<CrashManifest>& schema();
};

struct CrashUploadState {
  UploadStatus status = UploadStatus::Pending;
  uint32_t attempts = 0;
  std::optional<uint64_t> last_attempt_epoch_ms;
  std::optional<uint64_t> uploaded_at_epoch_ms;
  std::optional<uint64_t> next_attempt_epoch_ms;
  std::optional<std::string> last_error;

  bool operator==(const CrashUploadState&) const = default;
  static const core::json::Schema<CrashUploadState>& schema();
};

struct UploadTicket {
  std::string upload_url;
  std::map<std::string, std::string> upload_headers;
  std::optional<std::string> complete_url;
  std::map<std::string, std::string> complete_headers;

  static const core::json::Schema<UploadTicket>& schema();
};

struct PendingReport {
  CrashManifest manifest;
  CrashUploadState upload;

  bool operator==(const PendingReport&) const = default;
  static const core::json::Schema<PendingReport>& schema();
};

struct UploadResult {
  std::string report_id;
  uint64_t uploaded_at_epoch_ms = 0;
  uint32_t attempts = 0;

  static const core::json::Schema<UploadResult>& schema();
};

// Exactly 32 ASCII hexadecimal digits of either case, else "invalid crash report ID".
core::Status validate_report_id(std::string_view report_id);

// Milliseconds since the Unix epoch, rounded down; "system clock is before Unix epoch".
core::Result<uint64_t> now_epoch_ms(const core::Clock& clock = core::real_clock());

// Replaces `target` with the record's compact text through "<stem>.tmp-<pid>" beside it, renamed
// over the target, so a reader always finds the old or the new record, never none.
core::Status write_json(const std::filesystem::path& target, const CrashManifest& manifest);
core::Status write_json(const std::filesystem::path& target, const CrashUploadState& state);

// The report folder of a report id: <spool>/reports/<id>.
std::filesystem::path report_folder(const std::filesystem::path& spool, std::string_view report_id);

}  // namespace calbrest_crash_core

template <>
struct core::json::EnumNames<calbrest_crash_core::CrashKind> {
  static constexpr std::pair<calbrest_crash_core::CrashKind, std::string_view> names[] = {
      {calbrest_crash_core::CrashKind::Minidump, "minidump"},
      {calbrest_crash_core::CrashKind::PanicLog, "panic_log"},
      {calbrest_crash_core::CrashKind::AppleDiagnostic, "apple_diagnostic"}};
};
template <>
struct core::json::EnumNames<calbrest_crash_core::UploadStatus> {
  static constexpr std::pair<calbrest_crash_core::UploadStatus, std::string_view> names[] = {
      {calbrest_crash_core::UploadStatus::Pending, "pending"},
      {calbrest_crash_core::UploadStatus::Uploading, "uploading"},
      {calbrest_crash_core::UploadStatus::Failed, "failed"},
      {calbrest_crash_core::UploadStatus::Uploaded, "uploaded"}};
};
