#pragma once
// Reading and pruning the spool. Reports are never changed here: listing only reads, deletion and
// clean-up remove whole report folders.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "spool_records.h"

namespace calbrest_crash_core {

// manifest.json then upload-state.json of one report folder; a record that does not read is
// "invalid crash state: " + the reader's message.
core::Result<PendingReport> read_report(const std::filesystem::path& report_folder);

// Every readable report, oldest createdAtEpochMs first (stable over the folder's listing order);
// unreadable report folders are left out, a spool without "reports" lists as empty.
core::Result<std::vector<PendingReport>> list_reports(const std::filesystem::path& spool);

// Removes the report's folder (links inside removed, not followed); a missing folder is success.
core::Status delete_report(const std::filesystem::path& spool, std::string_view report_id);

// Removes, oldest first, every report beyond `max_reports`, older than `max_age_days`, or while
// the listed reports' total size exceeds `max_total_bytes`. Returns how many were removed.
core::Result<uint64_t> cleanup_reports(const std::filesystem::path& spool, uint64_t max_reports, uint64_t max_age_days,
                                       uint64_t max_total_bytes, const core::Clock& clock = core::real_clock());

}  // namespace calbrest_crash_core
