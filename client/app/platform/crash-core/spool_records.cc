/*
 * Turns the spool's records into JSON and back through one field table per type, and puts them on
 * disk by writing a temporary file and renaming it. The id check, clock reading and folder path
 * are shared with listing and upload. The id check and the path builder belong together: the
 * builder joins whatever it is given, so callers check the id first.
 */
#include "spool_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/fault.h"
#include "core/fs.h"

namespace calbrest_crash_core {
namespace fs = std::filesystem;
namespace j = core::json;

std::string_view kind_text(CrashKind kind) { return j::enum_name(kind); }

std::string_view kind_extension(CrashKind kind) {
  // Indexed by the enum's numeric value, so the order must follow CrashKind: AppleDiagnostic is 2
  // and gives "ips". A new kind needs its entry here as well as in the name table.
  static constexpr std::array<std::string_view, 3> kExtensions{"dmp", "panic.txt", "ips"};
  return kExtensions[static_cast<size_t>(kind)];
}

std::optional<CrashKind> parse_kind(std::string_view text) { return j::enum_from_name<CrashKind>(text); }

const j::Schema<CrashManifest>& CrashManifest::schema() {
  using M = CrashManifest;
  // Built once, on the first call, and shared afterwards; C++ makes that first initialisation
  // thread-safe. The fields are written in the order given here.
  static const auto s = j::Schema<M>("CrashManifest")
                            .field(j::required("schemaVersion", &M::schema_version))
                            .field(j::required("reportId", &M::report_id))
                            .field(j::required("appId", &M::app_id))
                            .field(j::required("appVersion", &M::app_version))
                            .field(j::required("environment", &M::environment))
                            .field(j::required("platform", &M::platform))
                            .field(j::required("architecture", &M::architecture))
                            .field(j::optional("installationId", &M::installation_id))
                            .field(j::required("kind", &M::kind))
                            .field(j::required("createdAtEpochMs", &M::created_at_epoch_ms))
                            .field(j::required("fileName", &M::file_name))
                            .field(j::required("sizeBytes", &M::size_bytes))
                            .field(j::required("sha256", &M::sha256))
                            .field(j::required("uploadPolicy", &M::upload_policy));
  return s;
}

const j::Schema<CrashUploadState>& CrashUploadState::schema() {
  using U = CrashUploadState;
  // upload_report fills the optional members as it goes: lastAttemptEpochMs at the start, then
  // uploadedAtEpochMs on success, or nextAttemptEpochMs and lastError on failure.
  static const auto s = j::Schema<U>("CrashUploadState")
                            .field(j::required("status", &U::status))
                            .field(j::required("attempts", &U::attempts))
                            .field(j::optional("lastAttemptEpochMs", &U::last_attempt_epoch_ms))
                            .field(j::optional("uploadedAtEpochMs", &U::uploaded_at_epoch_ms))
                            .field(j::optional("nextAttemptEpochMs", &U::next_attempt_epoch_ms))
                            .field(j::optional("lastError", &U::last_error));
  return s;
}

const j::Schema<UploadTicket>& UploadTicket::schema() {
  using T = UploadTicket;
  static const auto s = j::Schema<T>("UploadTicket")
                            .field(j::required("uploadUrl", &T::upload_url))
                            .field(j::defaulted("uploadHeaders", &T::upload_headers))
                            .field(j::optional("completeUrl", &T::complete_url))
                            .field(j::defaulted("completeHeaders", &T::complete_headers));
  return s;
}

const j::Schema<PendingReport>& PendingReport::schema() {
  static const auto s = j::Schema<PendingReport>("PendingReport")
                            .field(j::required("manifest", &PendingReport::manifest))
                            .field(j::required("upload", &PendingReport::upload));
  return s;
}

const j::Schema<UploadResult>& UploadResult::schema() {
  static const auto s = j::Schema<UploadResult>("UploadResult")
                            .field(j::required("reportId", &UploadResult::report_id))
                            .field(j::required("uploadedAtEpochMs", &UploadResult::uploaded_at_epoch_ms))
                            .field(j::required("attempts", &UploadResult::attempts));
  return s;
}

// With just hexadecimal digits allowed, an accepted id holds no slash or dot and stays one folder
// name under reports.
core::Status validate_report_id(std::string_view id) {
  if (id.size() != 32) return core::fail("invalid crash report ID");
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return core::fail("invalid crash report ID");
  }
  return {};
}

core::Result<uint64_t> now_epoch_ms(const core::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // Checked before the cast to unsigned, which would turn a negative time into a huge one.
  if (since.count() < 0) return core::fail("system clock is before Unix epoch");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

fs::path report_folder(const fs::path& spool, std::string_view report_id) {
  return spool / "reports" / std::string(report_id);
}

namespace {

// The temporary name carries the process id, so writers in two processes never share one.
core::Status replace_record(const fs::path& target, std::string_view bytes) {
  fs::path temp = target;
  // Beside the target, so the rename stays within one file system; manifest.json written by
  // process 412 goes through manifest.tmp-412.
  temp.replace_extension("tmp-" + std::to_string(::getpid()));
  {
    // O_TRUNC clears what an earlier process with the same id may have left, and the inner block
    // closes the descriptor before the rename.
    core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    TRY(core::fs::write_all(fd.get(), bytes));
    // The data is flushed before the rename; otherwise a power loss soon after it could leave an
    // empty or partial record under the final name.
    if (::fsync(fd.get()) != 0) return core::fail(core::os_error_text(errno));
  }
  // rename(2) replaces the target in one step: no moment without a record.
  if (auto injected = core::fault::hit("crash_spool.rename")) return core::fail(core::os_error_text(*injected));
  if (::rename(temp.c_str(), target.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

}  // namespace

core::Status write_json(const fs::path& target, const CrashManifest& manifest) {
  // The text is made and checked before any file is opened, so a record that cannot be written as
  // JSON leaves the old one in place.
  return replace_record(target, TRY(j::to_checked_text(manifest)));
}

core::Status write_json(const fs::path& target, const CrashUploadState& state) {
  return replace_record(target, TRY(j::to_checked_text(state)));
}

}  // namespace calbrest_crash_core
