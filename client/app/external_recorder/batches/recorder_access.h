#pragma once
// The connected recorder as an import batch reaches it: the listing, one file into the library
// (over Bluetooth, or over the hotspot while the link stays the control channel), the original
// read again only to hash it, the recording state and the one delete command. Each exchange runs
// under the connection lock, so nothing else talks to the recorder in between.
//
// A received file becomes a copy only once it is whole: it is received into a receive job whose
// hidden folder sits in `<destination>/<item id>` and whose receipt lives under the receive root,
// then published there under the first free name, never replacing a file. A run that dies
// mid-transfer leaves only the job, which the next start's sweep discards; a name that could
// leave that folder is refused before anything is written.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/files/receive_job.h"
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

// A transfer that failed; `file_scoped` when only this file is at fault (the recorder refused it),
// not the link, the computer or the run.
struct TransferFailure {
  std::string error;
  bool file_scoped = false;
  // What closing the receive job's files reported, once the job existed.
  std::vector<std::string> cleanup_warnings;
  // The bytes arrived whole but are not audio the program can read.
  bool unreadable_audio = false;
};

// A file received whole and published into the library: its copy record and what the final
// clean-up of its receive job reported (the copy itself is good).
struct ReceivedCopy {
  core::json::Value copy;
  std::vector<std::string> cleanup_warnings;
  // What the decode before publication found; none when the access checks nothing.
  std::optional<service::ValidatedAudio> audio;
};

// The decode of a received recording before it is published, told the job's identifier: what it
// holds, or why it is not audio the program can read ("cancelled" when the cancel stopped it).
using ReceivedAudioCheck = std::function<core::Result<service::ValidatedAudio>(
    const std::filesystem::path& audio, std::string_view job_id, const std::atomic<uint32_t>& cancel)>;

// The media core's strict decode of a received file, as the program checks every download.
core::Result<service::ValidatedAudio> decode_with_media_core(const std::filesystem::path& audio,
                                                             const std::atomic<uint32_t>& cancel);

struct ReadBack {
  uint64_t size_bytes = 0;
  std::string sha256;
};

enum class DeleteAnswer : uint8_t { Acknowledged, Refused };

// What the batch run needs of the recorder; the application builds it over the connected link.
struct RecorderAccess {
  std::function<core::Result<transport::FileListing>(const std::atomic<uint32_t>& cancel)> list_files;
  // The copy record {path, sha256, size_bytes, source_copy {sha256, size_bytes}} of the received file.
  std::function<std::expected<ReceivedCopy, TransferFailure>(
      const transport::DeviceFile& file, const std::filesystem::path& folder, bool wifi,
      const std::atomic<uint32_t>& cancel)>
      transfer;
  std::function<core::Result<ReadBack>(const transport::DeviceFile& file, const std::atomic<uint32_t>& cancel)>
      read_back;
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

inline constexpr const char* kNoReceiveRootText = "Recorder transfer storage is unavailable";

// The access over one link. `link_mu` is the connection lock; both outlive the access.
// `receive_root` is the data directory whose cleanup storage keeps the transfers' receipts (the
// one the start-up recovery sweeps); without it a transfer fails with kNoReceiveRootText.
// `reports` receive the transfer's counts as they arrive (throttled) and the final count at its
// end, also after a failure. With `check_audio` a received file is decoded before it is published
// and one that is not audio is refused (file scoped) and never published; without, the bytes are
// published as they arrived.
RecorderAccess link_recorder_access(transport::RecorderLink& link, std::mutex& link_mu,
                                    wifi::Endpoint endpoint = wifi::recorder_endpoint(),
                                    std::filesystem::path receive_root = {}, TransferReports reports = {},
                                    ReceivedAudioCheck check_audio = {});

// The access over whatever link `current` gives at each exchange, asked under `link_mu`: a link
// dropped or replaced meanwhile (it gives null) fails the exchange with `gone_text` instead of
// reaching a link that no longer exists.
RecorderAccess current_link_recorder_access(std::function<transport::RecorderLink*()> current, std::mutex& link_mu,
                                            std::string gone_text,
                                            wifi::Endpoint endpoint = wifi::recorder_endpoint(),
                                            std::filesystem::path receive_root = {}, TransferReports reports = {},
                                    ReceivedAudioCheck check_audio = {});

// The file name as a single path component, or kUnsafeRecordingNameText.
core::Result<std::string> safe_recording_name(std::string_view name);

}  // namespace external_recorder::batches
