#pragma once
// A manual download of one recording from the recorder's list. The request is admitted once:
// its identifier is remembered with the selection it named, a repeat of the same body answers
// success and starts nothing, the same identifier for another selection is refused. The table
// keeps the 1,024 most recently used identifiers (least recently used forgotten first), so a long
// run never has to be restarted to download again.
//
// Once admitted, the download runs as a job of its own that owns the operation slot: it checks the
// file against a fresh listing, receives it, finishes it into the recorder library (validated,
// converted to WAV when its container and codec disagree) and imports the saved copy as a memo
// under the job's identifier (a retried import finds the memo it made). A cancel accepted up to
// the moment the job turns "saving" ends it "canceled" with nothing published or imported. The
// saved copy's checksum is remembered in the recorder document before the import, as a batch
// import does; a copy that cannot be remembered leaves a warning on the saved job. The copy goes
// over the recorder's hotspot when this session has it open and ready, else over Bluetooth. The
// outcome is the live state's `job` and one `transfer_result` journal line.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/recording_download.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::service {

inline constexpr size_t kDownloadRequestLimit = 1024;

inline constexpr const char* kInvalidDownloadRequestText = "Invalid download request ID";
inline constexpr const char* kRequestReusedText = "Download request ID was already used for another selection";
inline constexpr const char* kDownloadLimitText = "The session download limit was reached. Restart Vesperlyn to continue";
inline constexpr const char* kNotReadyForDownloadText =
    "Refresh and confirm the recorder has stopped recording before downloading";
inline constexpr const char* kConnectionChangedText = "The recorder connection changed. Select the file again";
inline constexpr const char* kSelectFromListText = "Select a file from the current recorder list";

class DownloadRequestTable {
 public:
  // Full: a new identifier once the table holds kDownloadRequestLimit of them. Nothing is ever
  // forgotten in a run, so a repeated identifier never starts a second download.
  enum class Seen : uint8_t { New, Repeat, OtherSelection, Full };
  Seen look_up(const std::string& request_id, const std::string& session_id, const std::string& file_id);
  void record(const std::string& request_id, std::string session_id, std::string file_id);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  // request id -> (session id, file id); guarded by mu_
  std::unordered_map<std::string, std::pair<std::string, std::string>> entries_;
};

// The first object of `files` whose `id` is the text `file_id`.
std::optional<core::json::Value> find_file_entry(std::string_view file_id, const core::json::Value& files);

// The live state's job as one "transfer_result" line.
void journal_transfer_result(RecorderService& service);

// The transfer's progress into the live job, over either channel: its total once known, the
// received count as the transfer reports it (at most every 150 ms) and both at completion.
batches::TransferReports download_transfer_reports(RecorderService& service);
// Only the read-back of an original for a source integrity check reports its progress.
batches::TransferReports integrity_check_reports(RecorderService& service);

// The link slot's session, the recorder over it, the transfer stop and the link check are those
// of the recording's transfer.
struct DownloadPorts : RecordingTransferPorts {
  // The recorder library folder the copies go to.
  std::function<core::Result<std::filesystem::path>()> open_library;
  // Remembers the received copy of that device's file in the recorder document, so the original
  // can later be proven to be the same file; unset, the copy is not remembered.
  std::function<core::Status(std::string_view device_id, const transport::DeviceFile& file,
                             std::string_view session_id, const core::json::Value& copy)>
      record_copy;
  // The workspace import of a saved copy: the memo.
  std::function<core::Result<core::json::Value>(std::string_view memo_id, const std::filesystem::path& path,
                                                const core::json::Value& options,
                                                const std::atomic<uint32_t>& cancel)>
      import_recording;
  // Runs the job off the caller's thread.
  std::function<void(std::function<void()>)> spawn;
  // The application data folder whose cleanup storage holds the job's receipt; unset, the
  // program's own.
  std::function<core::Result<std::filesystem::path>()> data_root;
};

// Whether the job goes over the recorder's hotspot: this session owns it and it is ready.
bool hotspot_ready_for(const core::json::Value& live, std::string_view session_id);

// Checks, claims, publishes the new job and starts it; success as soon as it runs.
core::Status start_download(RecorderService& service, DownloadRequestTable& requests, std::mutex& control_lock,
                            const core::json::Value& body, std::shared_ptr<const DownloadPorts> ports);

}  // namespace external_recorder::service
