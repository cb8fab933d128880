#pragma once
// The connected recorder as an import batch reaches it: the listing, one file into the library
// (over Bluetooth, or over the hotspot while the link stays the control channel), the original
// read again only to hash it, the recording state and the one delete command. Each exchange runs
// under the connection lock, so nothing else talks to the recorder in between.
//
// A received file becomes a copy only once it is whole: it is received into the receive job the
// caller made (its hidden folder in the destination, its receipt under the receive root), then
// finished (validated, converted to WAV when its container and codec disagree) and published
// there under the first free name, never replacing a file. A run that dies mid-transfer leaves
// only the job, which the next start's sweep discards.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/bluetooth_download.h"
#include "external_recorder/transport/device_file.h"
#include "external_recorder/transport/recorder_link.h"
#include "external_recorder/wifi/wifi_download.h"
#include "pipeline/stages/recorder_file.h"

namespace external_recorder::batches {

// The receive job as the transfers' sink: counted and hashed by the job itself, its writes and its
// digest apart, so that a download may overlap them.
class ReceiveJobSink final : public wifi::ReceiveSink {
 public:
  explicit ReceiveJobSink(files::ReceiveJob& job) : job_(job) {}
  core::Status write_chunk(std::span<const uint8_t> bytes) override;
  uint64_t received_bytes() const override;
  bool digests_apart() const override { return true; }
  core::Status store_chunk(std::span<const uint8_t> bytes) override;
  void digest_chunk(std::span<const uint8_t> bytes) override;

 private:
  files::ReceiveJob& job_;
};

inline constexpr const char* kUnsafeRecordingNameText = "The recorder reported a file name that cannot be saved";

// A transfer that failed. Whose fault it was is the live job's `failure_scope`: the settling of the
// failure sets it after asking the link, the finishing of a file that is not audio sets "file".
// The receive job stays the caller's to close.
struct TransferFailure {
  std::string error;
  // The bytes arrived whole: the failure came while the file was finished, the link is not at fault.
  bool received_whole = false;
};

// A file received whole, finished and published into the library: its copy record and what the
// final clean-up of its receive job reported (the copy itself is good).
struct ReceivedCopy {
  core::json::Value copy;
  std::vector<std::string> cleanup_warnings;
};

// The validation of a received recording (the media core's in the program): what it holds, or why
// it is not audio the program can read ("cancelled" when the cancel stopped it); with `output` it
// also writes the recording's WAV conversion there.
using AudioValidation = std::function<core::Result<service::ValidatedAudio>(
    const std::filesystem::path& input, const std::optional<std::filesystem::path>& output,
    const std::atomic<uint32_t>& cancel)>;

core::Result<service::ValidatedAudio> validate_with_media_core(const std::filesystem::path& input,
                                                               const std::optional<std::filesystem::path>& output,
                                                               const std::atomic<uint32_t>& cancel);

// What finishing a received file needs: the validation, and the service whose live job (the one
// whose id names the transfer's folder) the steps update and whose journal takes their events.
struct FileFinishing {
  std::shared_ptr<RecorderService> service;
  AudioValidation validate;
  // The checked recorder library, where an original read again for its check is received.
  std::function<core::Result<std::filesystem::path>()> open_library;
};

inline constexpr const char* kNoAudioValidationText = "Recorder audio validation is not available";
inline constexpr const char* kVerificationCrashedText = "Audio verification failed: ";
inline constexpr const char* kDestinationChangedText = "The batch's managed destination changed; files were preserved";

enum class DeleteAnswer : uint8_t { Acknowledged, Refused };

// What the batch run needs of the recorder; the application builds it over the connected link.
struct RecorderAccess {
  std::function<core::Result<transport::FileListing>(const std::atomic<uint32_t>& cancel)> list_files;
  // The copy record {path, sha256, size_bytes, source_copy {sha256, size_bytes}} of the file received
  // into `job`, a receive job of the live job `job_id` that is still receiving. Its receipt names
  // the file and the recorder it came from and stays until the caller has recorded the copy and
  // acknowledged the job (files::acknowledge_job), so a copy published just before the program
  // stops is recorded by the next start's recovery.
  std::function<std::expected<ReceivedCopy, TransferFailure>(const transport::DeviceFile& file,
                                                             std::string_view job_id, files::ReceiveJob& job,
                                                             bool wifi, const std::atomic<uint32_t>& cancel)>
      transfer;
  // Asks for the file again over Bluetooth and streams it into `sink`, whole or failed.
  std::function<core::Status(const transport::DeviceFile& file, wifi::ReceiveSink& sink,
                             const std::atomic<uint32_t>& cancel)>
      read_back;
  // Where a read-back's throw-away receive job lives: the data directory of the transfers'
  // receipts (empty: the program's own) and the checked recorder library (unset: unavailable).
  std::filesystem::path receive_root;
  std::function<core::Result<std::filesystem::path>()> open_library;
  std::function<core::Result<bool>(const std::atomic<uint32_t>& cancel)> recording;
  std::function<core::Result<DeleteAnswer>(const transport::DeviceFile& file)> delete_original;
  // False once the batch's session is gone; unset: the exchanges themselves tell.
  std::function<bool()> connected;
};

// Where a transfer's progress goes while the bytes arrive (unset: nowhere).
struct TransferReports {
  wifi::DownloadReports wifi;
  service::BluetoothReports bluetooth;
  // The read-back of an original for a source integrity check.
  service::BluetoothReports integrity;
};

// The access over one link. `link_mu` is the connection lock; both outlive the access.
// `receive_root` is the data directory whose cleanup storage keeps the receipts (the one the
// start-up recovery sweeps): the transfers' callers make their receive jobs there.
// `reports` receive the transfer's counts as they arrive (throttled) and the final count at its
// end, also after a failure. Each received file is finished through
// service::finish_downloaded_file with `finishing` (the connection lock let go meanwhile); without
// its service and validation a transfer fails with kNoAudioValidationText, for nothing is
// published unchecked.
RecorderAccess link_recorder_access(transport::RecorderLink& link, std::mutex& link_mu,
                                    wifi::Endpoint endpoint = wifi::recorder_endpoint(),
                                    std::filesystem::path receive_root = {}, TransferReports reports = {},
                                    FileFinishing finishing = {});

// The access over whatever link `current` gives at each exchange, asked under `link_mu`: a link
// dropped or replaced meanwhile (it gives null) fails the exchange with `gone_text` instead of
// reaching a link that no longer exists.
RecorderAccess current_link_recorder_access(std::function<transport::RecorderLink*()> current, std::mutex& link_mu,
                                            std::string gone_text,
                                            wifi::Endpoint endpoint = wifi::recorder_endpoint(),
                                            std::filesystem::path receive_root = {}, TransferReports reports = {},
                                            FileFinishing finishing = {});

// The file name as a single path component, or kUnsafeRecordingNameText.
core::Result<std::string> safe_recording_name(std::string_view name);

}  // namespace external_recorder::batches
