#include "external_recorder/service/download_requests.h"

#include <memory>

#include "core/uuid.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/pending_results.h"
#include "external_recorder/service/action_entry.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/service/bluetooth_download.h"
#include "external_recorder/transport/device_file.h"
#include "external_recorder/wifi/wifi_download.h"
#include "local_ai_models/storage.h"
#include "version_access/version_access.h"

namespace external_recorder::service {

using core::json::Value;
namespace json = core::json;

DownloadRequestTable::Seen DownloadRequestTable::look_up(const std::string& request_id, const std::string& session_id,
                                                         const std::string& file_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(request_id);
  if (it == entries_.end()) return entries_.size() >= kDownloadRequestLimit ? Seen::Full : Seen::New;
  if (it->second != std::make_pair(session_id, file_id)) return Seen::OtherSelection;
  return Seen::Repeat;
}

void DownloadRequestTable::record(const std::string& request_id, std::string session_id, std::string file_id) {
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(request_id, std::make_pair(std::move(session_id), std::move(file_id)));
}

size_t DownloadRequestTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<Value> find_file_entry(std::string_view file_id, const Value& files) {
  if (!files.is_array()) return std::nullopt;
  for (const Value& f : files)
    if (f.is_object() && json::text_is(json::member(f, "id"), file_id)) return f;
  return std::nullopt;
}

batches::TransferReports download_transfer_reports(RecorderService& service) {
  return batches::TransferReports{wifi::service_reports(service), service_bluetooth_reports(service, ""),
                                  service_bluetooth_reports(service, kIntegrityCheckScope)};
}

batches::TransferReports integrity_check_reports(RecorderService& service) {
  batches::TransferReports reports;
  reports.integrity = service_bluetooth_reports(service, kIntegrityCheckScope);
  return reports;
}

void journal_transfer_result(RecorderService& service) {
  Value job = json::member(service.live_state_copy(), "job");
  if (job.is_object()) job["job_id"] = json::member(job, "id");
  service.journal_event("transfer_result", std::move(job));
}

bool hotspot_ready_for(const Value& live, std::string_view session_id) {
  const Value& wifi = json::member(live, "wifi");
  return json::is_true(json::member(wifi, "owned")) && json::text_is(json::member(wifi, "phase"), "ready") &&
         json::text_is(json::member(wifi, "session_id"), session_id);
}

namespace {

// The list entry as the transfer takes it; its three texts are required.
core::Result<transport::DeviceFile> download_file_of(const Value& entry) {
  transport::DeviceFile file;
  file.id = TRY(required_json_str(entry, "id"));
  file.directory = TRY(required_json_str(entry, "directory"));
  file.name = TRY(required_json_str(entry, "name"));
  file.size_bytes = json::as_unsigned(json::member(entry, "size_bytes"));
  file.duration_sec = json::as_number(json::member(entry, "duration_sec"));
  return file;
}

// The transfer and the import; the kept error on failure.
core::Status run_download(RecorderService& service, const DownloadPorts& ports, const RecordingTransfer& job,
                          const CancelFlag& cancel_flag, bool& link_checked) {
  const std::atomic<uint32_t>& cancel = *cancel_flag;
  TRY(version_access::check_version_access());
  // From here a failure is settled where it happens: a refused hold has sent the recorder nothing,
  // and the transfer settles its own.
  link_checked = true;
  const DownloadAwake awake = TRY(service.keep_awake_for_download());
  RecordingTransfer transfer = job;
  transfer.wifi = hotspot_ready_for(service.live_state_copy(), job.session_id);
  auto transferred = download_recording(service, ports, transfer, cancel);
  if (!transferred) return core::fail(std::move(transferred.error()));
  const batches::ReceivedCopy* const copy = &transferred->copy;
  const transport::DeviceFile* const listed = &transferred->listed;
  // Finished and saving: the count is the original's, whatever the saved copy's size.
  service.update_job(job.job_id, [&](Value& j) {
    j["received_bytes"] = json::member(json::member(copy->copy, "source_copy"), "size_bytes");
  });
  const std::string path = json::member_text(copy->copy, "path");
  Value options{{"diarize", true},
                {"folder_id", nullptr},
                {"process", false},
                {"recorder_device_id", job.device_id},
                {"recorder_file", transport::serialize_device_file(*listed)},
                {"recorder_source_copy", json::member(copy->copy, "source_copy")},
                {"recorder_source_sha256", json::member(copy->copy, "sha256")},
                {"title", listed->name}};
  // With its source key the memo is the recorder copy of that original, found again by a repeated
  // download and by the proof that its original may be deleted.
  if (const auto key = batches::recorder_source_key(job.device_id, *listed)) options["recorder_source_identity"] = *key;
  if (!ports.import_recording) return core::fail("Recorder downloads cannot be published: no import path is connected");
  const Value memo = TRY(ports.import_recording(job.job_id, path, options, cancel));
  service.update_job(job.job_id, [&](Value& j) {
    j["phase"] = "saved";
    j["path"] = path;
    j["copy"] = copy->copy;
    j["source_copy"] = json::member(copy->copy, "source_copy");
    j["memo_id"] = json::member(memo, "id");
  });
  // Only a saved job's copy is recorded: a failed import leaves nothing in the stored document.
  std::optional<std::string> history_error;
  if (ports.record_copy) {
    if (auto recorded = ports.record_copy(job.device_id, *listed, job.session_id, copy->copy); !recorded)
      history_error = recorded.error().message;
  }
  // The recording is saved; only its history entry is missing, or what its clean-up left.
  if (history_error) {
    service.publish_history_warning(*history_error);
    return {};
  }
  if (!copy->cleanup_warnings.empty()) service.publish_job_warning(joined_lines(copy->cleanup_warnings));
  // The copy is recorded: its receive job is acknowledged, and a receipt of this job whose
  // clean-up failed is finished now rather than at the next start. Without a data folder both are
  // left to the next start's recovery.
  const auto data_dir = ports.data_root ? ports.data_root() : local_ai_models::data_root();
  if (data_dir) {
    if (auto finished = files::acknowledge_transfer(*data_dir, job.job_id); !finished)
      service.publish_job_warning(finished.error().message);
  }
  return {};
}

}  // namespace

core::Status start_download(RecorderService& service, DownloadRequestTable& requests, std::mutex& control_lock,
                            const Value& body, std::shared_ptr<const DownloadPorts> ports) {
  auto hold = TRY(version_access::acquire_version_access(true));
  std::unique_lock control(control_lock);
  const std::string request_id = TRY(required_json_str(body, "request_id"));
  if (!core::Uuid::parse(request_id)) return core::fail(kInvalidDownloadRequestText);
  const std::string session_id = TRY(required_json_str(body, "session_id"));
  const std::string file_id = TRY(required_json_str(body, "file_id"));
  switch (requests.look_up(request_id, session_id, file_id)) {
    case DownloadRequestTable::Seen::Repeat:
      return {};
    case DownloadRequestTable::Seen::OtherSelection:
      return core::fail(kRequestReusedText);
    case DownloadRequestTable::Seen::Full:
      return core::fail(kDownloadLimitText);
    case DownloadRequestTable::Seen::New:
      break;
  }
  auto claimed = TRY(service.begin_operation());
  const Value live = service.state_snapshot();
  if (!json::text_is(json::member(live, "phase"), "ready") || json::member(live, "recording") != Value(false))
    return core::fail(kNotReadyForDownloadText);
  const std::string live_session = TRY(required_json_str(live, "session_id"));
  if (live_session != session_id) return core::fail(kConnectionChangedText);
  const std::optional<Value> entry = find_file_entry(file_id, json::member(live, "files"));
  if (!entry) return core::fail(kSelectFromListText);
  RecordingTransfer job;
  job.file = TRY(download_file_of(*entry));
  job.destination = TRY(ports->open_library());
  job.job_id = core::new_uuid_v4();
  job.session_id = session_id;
  job.device_id = json::member_text(json::member(live, "device"), "id");
  service.publish_job_started(job.job_id, request_id, body, file_id, job.file.name, job.file.size_bytes);
  service.update_job(job.job_id, [](Value& j) { j["failure_scope"] = "storage"; });
  requests.record(request_id, session_id, file_id);
  auto task = [keep = service.shared_from_this(), ports, job = std::move(job), claimed = std::make_shared<ClaimedOperation>(std::move(claimed)),
               hold = std::make_shared<version_access::VersionAccess>(std::move(hold))]() mutable {
    RecorderService& owner = *keep;
    bool link_checked = false;
    core::Status outcome = run_download(owner, *ports, job, claimed->cancel, link_checked);
    if (!outcome) {
      // A failure before the transfer asks whether the link is still usable (a lost one is taken
      // down); the transfer settles its own, and what fails after it is not the recorder's.
      if (!link_checked && ports->link_survived) (void)ports->link_survived(outcome.error().message);
      owner.publish_job_failed(claimed->cancel, outcome.error().message);
    }
    journal_transfer_result(owner);
    // The slot and the service go first; the version-access hold last, so an update cannot begin
    // while anything of the download still holds on.
    claimed.reset();
    ports.reset();
    keep.reset();
    hold.reset();
  };
  ports->spawn(std::move(task));
  return {};
}

}  // namespace external_recorder::service
