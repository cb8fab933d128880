#include "external_recorder/service/recording_download.h"

#include <vector>

#include "core/json.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::service {

using core::json::Value;
namespace json = core::json;

namespace {

// The file as the recorder lists it now, or why it may not be downloaded.
core::Result<transport::DeviceFile> checked_against_recorder(RecorderService& service,
                                                             const RecordingTransferPorts& ports,
                                                             const RecordingTransfer& job,
                                                             const std::atomic<uint32_t>& cancel) {
  const std::optional<std::string> current = ports.current_session ? ports.current_session() : std::nullopt;
  if (!current) return core::fail(transport::kDisconnectedText);
  if (*current != job.session_id) return core::fail(kSessionChangedText);
  if (!ports.recorder.list_files) return core::fail(transport::kDisconnectedText);
  auto listed_now = ports.recorder.list_files(cancel);
  // The transfer's listing refuses a recorder that captures; the download answers in its own words.
  if (!listed_now && listed_now.error().message == transport::kStillRecordingText) {
    service.publish_recording_state(true);
    return core::fail(kStillCapturingText);
  }
  if (!listed_now) return std::unexpected(listed_now.error());
  const transport::FileListing& listing = *listed_now;
  service.publish_recording_state(listing.recording);
  if (listing.recording) return core::fail(kStillCapturingText);
  const transport::DeviceFile* listed = nullptr;
  for (const auto& f : listing.files)
    if (f.directory == job.file.directory && f.name == job.file.name) listed = &f;
  if (listed == nullptr) return core::fail(kFileGoneText);
  if (listed->size_bytes != job.file.size_bytes || listed->duration_sec != job.file.duration_sec)
    return core::fail(kFileChangedText);
  if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
  return *listed;
}

// The failure's settling; the error comes back unchanged whatever it does.
std::string settle_failure(RecorderService& service, const RecordingTransferPorts& ports,
                           const RecordingTransfer& job, bool started, std::string error,
                           const std::vector<std::string>& cleanup_warnings) {
  auto warn = [&] {
    if (!cleanup_warnings.empty()) service.publish_processing_job_warning(job.job_id, cleanup_warnings);
  };
  if (started && job.wifi) {
    // A stream stopped cleanly leaves the link and the hotspot usable: the file can be asked for again.
    const core::Status stopped = ports.stop_transfer ? ports.stop_transfer() : core::fail(transport::kDisconnectedText);
    service.journal_event("transfer_stop_result", Value{{"error", error},
                                                        {"job_id", job.job_id},
                                                        {"ok", stopped.has_value()},
                                                        {"session_id", job.session_id}});
    if (stopped) {
      service.publish_hotspot_paused();
      warn();
      return error;
    }
  }
  const bool alive = !ports.link_survived || ports.link_survived(error);
  if (alive) {
    const bool capturing = json::is_true(json::member(service.live_state_copy(), "recording"));
    service.update_job(job.job_id, [&](Value& j) { j["failure_scope"] = capturing ? "transport" : "file"; });
  }
  // What closing the receive job's files could not finish, whatever became of the link.
  warn();
  return error;
}

}  // namespace

std::expected<TransferredRecording, std::string> download_recording(RecorderService& service,
                                                                   const RecordingTransferPorts& ports,
                                                                   const RecordingTransfer& job,
                                                                   const std::atomic<uint32_t>& cancel) {
  service.update_job(job.job_id, [](Value& j) { j["failure_scope"] = "transport"; });
  auto listed = checked_against_recorder(service, ports, job, cancel);
  if (!listed) return std::unexpected(settle_failure(service, ports, job, false, listed.error().message, {}));
  if (!ports.recorder.transfer)
    return std::unexpected(settle_failure(service, ports, job, false, transport::kDisconnectedText, {}));
  service.update_job(job.job_id, [](Value& j) { j["phase"] = "downloading"; });
  auto copy = ports.recorder.transfer(*listed, job.device_id, job.library / job.job_id, job.wifi, cancel);
  if (copy) return TransferredRecording{std::move(*copy), std::move(*listed)};
  // The file arrived whole over a link that still works; its finishing set the failure's scope.
  if (copy.error().received_whole) return std::unexpected(std::move(copy.error().error));
  return std::unexpected(
      settle_failure(service, ports, job, true, std::move(copy.error().error), copy.error().cleanup_warnings));
}

}  // namespace external_recorder::service
