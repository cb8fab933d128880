#pragma once
// The entry of the subsystem: one blocking call per file, from the installers' worker threads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "asset_download/driver.h"

namespace asset_download {

struct DownloadJob {
  std::string configured_url;
  std::filesystem::path destination;  // the caller's partial file; renamed by the caller after success
  uint64_t expected_size = 0;
  std::string expected_sha256;
  std::string proxy_mode = "system";
  std::optional<std::vector<Source>> explicit_sources;
  AssetProgressSink sink;
  Cancellation cancel;
};

// The reason code of a failed job (first rule that holds).
std::string failure_reason_code(std::string_view text, uint64_t bytes, uint64_t expected_size,
                                std::optional<uint16_t> http_status);

// Blocks until the job ended; must run on a plain worker thread.
core::Status download_asset_blocking(const DownloadJob& job);
core::Status run_download_job(const DownloadJob& job);

}  // namespace asset_download
