#pragma once
// The download driver: brings one asset file to its destination, complete and verified, from one
// of its sources, with resumption, cool-downs, speed switches and at most three passes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "asset_download/guard.h"
#include "asset_download/source_registry.h"
#include "core/error.h"

namespace asset_download {

struct DownloadTuning {
  uint64_t large_file_threshold = 52'428'800;
  std::chrono::nanoseconds min_speed_window{std::chrono::seconds(30)};
};

// The calling thread's tuning (the same values on every thread).
DownloadTuning thread_download_tuning();

// The bytes saved so far; 0 when the file is absent, unreadable or not a regular file of ours.
uint64_t file_length(const std::filesystem::path& p);

// What the job owns and lends the driver for the whole run.
struct DownloadJobState {
  MonoTime operation_start{};
  MonoTime attempt_start{};
  uint32_t attempt = 0;
  uint32_t pass = 1;
  MonoTime last_progress{};
};

struct DownloadRequest {
  Cancellation cancel;
  std::filesystem::path destination;
  uint64_t expected_size = 0;
  AssetProgressSink sink;
  std::string expected_sha256;
  std::string proxy_mode;
  std::string configured_url;
  std::optional<std::vector<Source>> explicit_sources;
};

core::Status download_asset(const DownloadRequest& request, const DownloadTuning& tuning, DownloadJobState& state);

// Back-off for the n-th failure: 1000 * 2^min(n, 4) ms plus 0..500 ms of jitter, at most 30 s.
std::chrono::milliseconds backoff_delay(uint32_t n);
// Forgets every source failure (tests).
void clear_recent_failures();

}  // namespace asset_download
