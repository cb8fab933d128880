#pragma once
// Keeps the journal folder bounded across processes: a gate file serialises every sweep, segment
// creation and append; the sweep removes the oldest data files whose lease no writer holds and
// refuses the write when the folder cannot get within its limits.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/fs.h"

namespace runtime_journal {

inline constexpr uint64_t kRetentionMaxFiles = 20;
inline constexpr uint64_t kRetentionMaxBytes = 25'165'824;
inline constexpr size_t kRetentionScanLimit = 4096;
inline constexpr int kRetentionGateBudgetMs = 100;
inline constexpr const char* kRetentionGateName = ".retention.lock";

struct RetentionCounters {
  std::atomic<uint64_t> pressure{0};
  std::atomic<uint64_t> failures{0};
  std::atomic<uint64_t> lock_retries{0};
  std::atomic<uint64_t> lock_timeouts{0};
  std::atomic<uint64_t> unlock_failures{0};
  std::atomic<uint64_t> observed_files{0};
  std::atomic<uint64_t> observed_bytes{0};
};
RetentionCounters& retention_counters();

// Errors carry the OS error number in `reason` as "os:<n>" when there is one; "retention_busy",
// "retention_pressure", "retention_scan_limit" and "not_regular" are their own message texts.
core::Result<struct stat> require_regular_file(const std::filesystem::path& path);
core::Result<core::fs::UniqueFd> acquire_retention_gate(const std::filesystem::path& journal_dir);
// Unlocks (counting a failure) and closes the gate.
void release_retention_gate(core::fs::UniqueFd gate);
core::Status enforce_retention(const std::filesystem::path& journal_dir, const std::filesystem::path& active_path,
                               uint64_t requested_bytes, uint64_t extra_files);

std::filesystem::path lease_path(const std::filesystem::path& path);

// An error for an OS failure that keeps its number.
core::Error os_failure(int err);
// The OS error number an error keeps, or 0.
int os_code_of(const core::Error& e);

}  // namespace runtime_journal
