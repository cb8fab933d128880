/*
 * Runs one file download on the calling thread and turns a failure into one log event. The
 * blocking entry wraps the job with optional analytics callbacks; the job opens the thread's
 * operation record, hands the work to download_asset and returns a success as it is. On failure it
 * first marks the record as failed, then derives a reason code from the error text, the bytes on
 * disk and the recorded HTTP status.
 */
#include "asset_download/jobs.h"

#include <system_error>

#include "asset_download/prepare/prepare.h"

namespace asset_download {

// The error text is matched by its wording, so changing those messages changes the code. Order
// decides the rest: 300 of 1000 bytes with status 404 gives download-partial, as the byte rules
// come before the status rule.
std::string failure_reason_code(std::string_view t, uint64_t bytes, uint64_t expected_size,
                                std::optional<uint16_t> http_status) {
  if (t.find("cancelled") != std::string_view::npos) return "download-cancelled";
  if (t.find("SHA-256") != std::string_view::npos) return "download-checksum-mismatch";
  if (t.find("180 seconds") != std::string_view::npos) return "download-stalled";
  if (bytes == 0) return "download-no-bytes";
  if (bytes < expected_size) return "download-partial";
  if (http_status && *http_status >= 400) return "download-http-error";
  return "download-failed";
}

core::Status run_download_job(const DownloadJob& job) {
  // Held until this function returns, so that no source probe starts beside the download; one
  // already running is stopped and joined first.
  prepare::ActiveJob active = prepare::abort_previous_preparation();
  const DownloadTuning tuning = thread_download_tuning();
  DownloadJobState st;
  st.operation_start = st.attempt_start = st.last_progress = download_clock().mono_now();
  begin_asset_operation(job.expected_sha256);
  DownloadRequest rq{job.cancel,         job.destination,    job.expected_size,   job.sink,
                     job.expected_sha256, job.proxy_mode,    job.configured_url,  job.explicit_sources};
  auto result = download_asset(rq, tuning, st);
  if (result) return result;
  const std::string& text = result.error().message;
  const uint64_t bytes = file_length(job.destination);
  const uint64_t elapsed_ms = core::elapsed_ms(st.operation_start, download_clock().mono_now());
  fail_asset_operation(text, elapsed_ms, st.attempt_start, bytes);
  auto snap = snapshot_asset_operation();
  const std::string code = failure_reason_code(text, bytes, job.expected_size, snap ? snap->http_status : std::nullopt);
  nlohmann::json fields = nlohmann::json::object();
  fields["phase"] = "failed";
  fields["status"] = "observed";
  fields["reason_code"] = code;
  fields["bytes"] = bytes;
  fields["elapsed_ms"] = elapsed_ms;
  if (snap && !snap->source.empty()) fields["source"] = snap->source;
  if (snap && snap->http_status) fields["http_status"] = *snap->http_status;
  annotate_event_with_operation(fields, "asset_source_status");
  emit_log_event(code == "download-cancelled" ? "info" : "warn", "asset-download", "asset_source_status",
                 std::move(fields));
  if (job.sink) job.sink(bytes);
  return result;
}

core::Status download_asset_blocking(const DownloadJob& job) {
  if (const auto& c = download_analytics().with_download_state_c) c(file_length(job.destination), job.expected_size);
  auto result = run_download_job(job);
  if (const auto& l = download_analytics().download_result_label) {
    l(result ? std::nullopt : std::optional<std::string>(result.error().message));
  }
  return result;
}

}  // namespace asset_download
