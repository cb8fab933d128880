#include "external_recorder/service/recording_download.h"

#include <vector>

#include "core/json.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/recorder_link.h"
#include "local_ai_models/storage.h"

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

// Before any word goes to the recorder: the receive job in the destination, noting where its
// bytes come from so that the next start can record a copy this run published but never recorded.
core::Result<files::ReceiveJobPtr> prepared_receive_job(const RecordingTransferPorts& ports,
                                                        const RecordingTransfer& job,
                                                        const std::atomic<uint32_t>& cancel) {
  if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kCanceledText);
  std::filesystem::path data_dir = ports.recorder.receive_root;
  if (data_dir.empty()) data_dir = TRY(local_ai_models::data_root());
  const std::string name = TRY(batches::safe_recording_name(job.file.name));
  files::ReceiveJobPtr receive;
  if (job.library) {
    // The batch's library is still where the batch put it, and the very folder it fixed then.
    if (const auto path = json::as_string(json::member(*job.library, "path")); path && *path != job.destination.string())
      return core::fail(batches::kDestinationChangedText);
    receive = TRY(files::create_receive_job_for_library(data_dir, name, job.job_id, *job.library));
  } else {
    receive = TRY(files::create_receive_job(data_dir, job.destination, name, job.job_id, std::nullopt));
  }
  TRY(files::set_provenance(
      *receive, Value{{"device_id", job.device_id}, {"file", transport::serialize_device_file(job.file)}}));
  return receive;
}

// The failure's settling; the error comes back unchanged whatever it does. The receive job's files
// are closed once the link is settled, and what that could not finish is the job's warning.
std::string settle_failure(RecorderService& service, const RecordingTransferPorts& ports,
                           const RecordingTransfer& job, bool started, std::string error, files::ReceiveJob& receive) {
  auto close = [&](bool stopped_cleanly) {
    const std::vector<std::string> warnings = files::close_receive_files(receive);
    if (warnings.empty()) return;
    if (stopped_cleanly) {
      service.publish_job_cleanup_warnings(job.job_id, warnings);
    } else {
      service.publish_processing_job_warning(job.job_id, warnings);
    }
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
      close(true);
      return error;
    }
  }
  const bool alive = !ports.link_survived || ports.link_survived(error);
  if (alive) service.publish_job_failure_scope(job.job_id);
  close(false);
  return error;
}

}  // namespace

std::expected<TransferredRecording, std::string> download_recording(RecorderService& service,
                                                                   const RecordingTransferPorts& ports,
                                                                   const RecordingTransfer& job,
                                                                   const std::atomic<uint32_t>& cancel) {
  // Until the recorder is reached a failure is the computer's storage.
  service.update_job(job.job_id, [](Value& j) { j["failure_scope"] = "storage"; });
  auto prepared = prepared_receive_job(ports, job, cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error().message));
  files::ReceiveJob& receive = **prepared;
  service.update_job(job.job_id, [](Value& j) { j["failure_scope"] = "transport"; });
  auto listed = checked_against_recorder(service, ports, job, cancel);
  if (!listed) return std::unexpected(settle_failure(service, ports, job, false, listed.error().message, receive));
  if (!ports.recorder.transfer)
    return std::unexpected(settle_failure(service, ports, job, false, transport::kDisconnectedText, receive));
  service.update_job(job.job_id, [](Value& j) { j["phase"] = "downloading"; });
  auto copy = ports.recorder.transfer(*listed, job.job_id, receive, job.wifi, cancel);
  if (copy) return TransferredRecording{std::move(*copy), std::move(*listed)};
  // The file arrived whole over a link that still works; its finishing set the failure's scope.
  if (copy.error().received_whole) return std::unexpected(std::move(copy.error().error));
  return std::unexpected(settle_failure(service, ports, job, true, std::move(copy.error().error), receive));
}

}  // namespace external_recorder::service
