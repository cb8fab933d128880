#pragma once
// Download analytics: one record per model or runtime download, measured while the download runs
// on a thread that holds it as its current download, and reported as product events (started,
// one per source attempt, finished) under the consent generation of its start.
//
// A record is created only while analytics is enabled, receives attempts and progress through the
// hooks, and is finished once; a later finish changes nothing. The hooks change it only while
// consent still holds for its generation and it is not finished. Lock order: a record's lock
// before the analytics state's lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace analytics_downloads {

struct SourceAttempt {
  std::string source;  // labelled
  core::Clock::MonoTime started_at{};
  uint64_t start_position = 0;
  std::optional<uint64_t> first_byte_ms;
  std::optional<uint16_t> http_status;
  std::string error_code = "none";
};

struct DownloadAnalytics {
  const core::Clock* clock = nullptr;
  std::mutex mu;
  // All below guarded by mu.
  std::string task_id;
  std::string model_id;
  std::string model_type;
  uint64_t generation = 0;
  core::Clock::MonoTime started_at{};
  uint64_t expected_bytes = 0;
  uint64_t transferred_bytes = 0;
  uint64_t attempt_count = 0;
  uint64_t source_switch_count = 0;
  uint64_t initial_attempt_count = 0;
  uint64_t transfer_ms = 0;
  uint64_t verify_ms = 0;
  uint64_t position_bytes = 0;
  uint64_t progress_total_bytes = 0;
  bool finished = false;
  bool network_bytes_seen = false;
  bool resume_used = false;
  bool verify_measured = false;
  std::string last_source;
  std::optional<SourceAttempt> attempt;
};
using Download = std::shared_ptr<DownloadAnalytics>;

// Nothing while analytics is off: nothing is measured for that download.
Download start_download(std::string_view model_id, std::string_view model_type, uint64_t expected_bytes,
                        bool resume_used, const core::Clock& clock = core::real_clock());
// `error`: nothing for success, else the install's error text.
void finish_download(const Download& download, const std::optional<std::string>& error);
// Closes the open attempt (if any) and reports it; the caller holds the record's lock.
void finish_source_attempt(DownloadAnalytics& locked, std::string_view outcome, std::string_view error_code);
std::string source_label(std::string_view source);

// The calling thread's current download: set for the life of the scope, the previous one put back.
class CurrentDownload {
 public:
  explicit CurrentDownload(Download download);
  ~CurrentDownload();
  CurrentDownload(const CurrentDownload&) = delete;
  CurrentDownload& operator=(const CurrentDownload&) = delete;

 private:
  Download previous_;
};
Download current_download();

template <class Job>
auto run_with_download_context(Download download, Job&& job) {
  CurrentDownload scope(std::move(download));
  return std::forward<Job>(job)();
}

struct VerifyTimer {
  Download download;
  core::Clock::MonoTime started_at{};
};
VerifyTimer begin_verify();
void end_verify(VerifyTimer timer);

// The hooks the asset download calls on the thread of the current download.
void pass_started(uint64_t present, uint64_t expected);
void begin_source_attempt(const std::string& id, const std::string& url);
void http_status(uint16_t status);
void progress(uint64_t position);
void note_download_phase(std::string_view phase, std::string_view url, std::string_view error);
void download_result(const std::optional<std::string>& error);

// Hands the hooks above to the asset download.
void install_hooks();

}  // namespace analytics_downloads
