#pragma once
// The network side of the download engine: one client per run (shared by the probe and every
// segment worker), the probe of size, validators and range support, and the transfer of one byte
// range into its part file. No retries: a failure ends the segment, and the bytes already written
// stay for the next run.
//
// Redirects are followed (at most 5) to https only, and libcurl drops the caller's Authorization
// and Cookie headers when a redirect leaves the host.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "download_records.h"

namespace calbrest_download_core {

struct DownloadProgress {
  std::string event;  // "started", "progress", "paused" or "completed"
  uint64_t downloaded_bytes = 0;
  std::optional<uint64_t> total_bytes;
  std::optional<double> progress;
  bool resumed = false;
};
using ProgressCallback = std::function<void(const DownloadProgress&)>;

enum class WorkerOutcome { Completed, Paused };

// Response headers by lower-case name (the last of a repeated name).
using ResponseHeaders = std::map<std::string, std::string>;

class Client;
core::Result<std::shared_ptr<Client>> make_client(const DownloadOptions& options);

// "Name: value" lines for the caller's headers, or the first refusal.
core::Result<std::vector<std::string>> apply_headers(const std::map<std::string, std::string>& headers);

core::Result<Probe> probe(Client& client, const DownloadRequest& request);
Probe probe_from_response(const ResponseHeaders& headers, bool range_granted);
core::Status verify_content_range(const ResponseHeaders& headers, uint64_t expected_start);

struct Counters {
  std::atomic<uint64_t> downloaded{0};
  std::atomic<uint64_t> reported{0};
};

struct RangeJob {
  uint64_t index = 0;
  ByteRange range;
  uint64_t plan_size = 1;
  std::optional<uint64_t> expected_total;
  bool resumed = false;
};

core::Result<WorkerOutcome> download_range(Client& client, const DownloadRequest& request, const RangeJob& job,
                                           const DownloadControl& control, Counters& counters,
                                           const ProgressCallback& callback);

bool is_paused(const DownloadControl& control, const std::filesystem::path& destination);
void emit_progress(const ProgressCallback& callback, std::string_view event, uint64_t downloaded,
                   std::optional<uint64_t> total, bool resumed);

}  // namespace calbrest_download_core
