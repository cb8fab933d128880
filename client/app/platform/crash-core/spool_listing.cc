/*
 * Reads report folders back into memory and removes those no longer wanted. Listing reads both
 * records of each folder under reports and sorts by creation time; clean-up walks that sorted list
 * and hands each id to the deletion, so what counts as oldest rests on the listing's order.
 * Nothing is cached: each call reads the folders again.
 */
#include "spool_listing.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "core/fs.h"
#include "core/owned_file.h"
#include "core/saturating.h"

namespace calbrest_crash_core {
namespace fs = std::filesystem;
namespace j = core::json;

namespace {

template <class T>
core::Result<T> read_record(const fs::path& file) {
  const std::string text = TRY(core::fs::read_owned_file_or_set_aside(file, "crash-record", std::nullopt, core::fs::kOwnedReadableByOthers));
  auto record = j::from_text<T>(text);
  if (!record) return core::fail("invalid crash state: " + record.error().message);
  return std::move(*record);
}

}  // namespace

core::Result<PendingReport> read_report(const fs::path& folder) {
  PendingReport report;
  report.manifest = TRY(read_record<CrashManifest>(folder / "manifest.json"));
  // The id read from the file becomes a folder name again in delete_report, so a malformed one is
  // refused here.
  TRY(validate_report_id(report.manifest.report_id));
  report.upload = TRY(read_record<CrashUploadState>(folder / "upload-state.json"));
  return report;
}

core::Result<std::vector<PendingReport>> list_reports(const fs::path& spool) {
  const fs::path reports = spool / "reports";
  std::error_code ec;
  (void)fs::status(reports, ec);
  if (ec) return std::vector<PendingReport>{};
  fs::directory_iterator it(reports, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  std::vector<PendingReport> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(core::os_error_text(ec.value()));
    // A separate error code, so an entry whose type cannot be read is skipped without ending the
    // walk.
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec)) continue;
    if (auto report = read_report(it->path())) out.push_back(std::move(*report));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop, so this check
  // tells a broken walk from a finished one.
  if (ec) return core::fail(core::os_error_text(ec.value()));
  std::stable_sort(out.begin(), out.end(), [](const PendingReport& a, const PendingReport& b) {
    return a.manifest.created_at_epoch_ms < b.manifest.created_at_epoch_ms;
  });
  return out;
}

core::Status delete_report(const fs::path& spool, std::string_view report_id) {
  TRY(validate_report_id(report_id));
  const fs::path folder = report_folder(spool, report_id);
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) return {};
  fs::remove_all(folder, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return {};
}

core::Result<uint64_t> cleanup_reports(const fs::path& spool, uint64_t max_reports, uint64_t max_age_days,
                                       uint64_t max_total_bytes, const core::Clock& clock) {
  const auto reports = TRY(list_reports(spool));
  const uint64_t now = TRY(now_epoch_ms(clock));
  // Days to milliseconds, held at the maximum where the product would overflow; 30 days give
  // 2,592,000,000. An age reaching past the epoch makes the cutoff 0, and then no report is too
  // old.
  const uint64_t age_ms = max_age_days > UINT64_MAX / 86'400'000 ? UINT64_MAX : max_age_days * 86'400'000;
  const uint64_t cutoff = now > age_ms ? now - age_ms : 0;
  const uint64_t excess = reports.size() > max_reports ? reports.size() - max_reports : 0;
  uint64_t total = 0;
  for (const auto& r : reports) total = core::sat_add(total, r.manifest.size_bytes);
  uint64_t removed = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& m = reports[i].manifest;
    // The total shrinks with each removal: sizes 50, 40 and 30 under a limit of 75 start at 120,
    // the first removal leaves 70 and the rest stay.
    if (i < excess || m.created_at_epoch_ms < cutoff || total > max_total_bytes) {
      TRY(delete_report(spool, m.report_id));
      total = total > m.size_bytes ? total - m.size_bytes : 0;
      ++removed;
    }
  }
  return removed;
}

}  // namespace calbrest_crash_core
