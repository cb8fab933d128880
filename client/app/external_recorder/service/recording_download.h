#pragma once
// One recording copied from the recorder into the computer, as a manual download and each item of
// an import batch run it. Under the live job `job_id`, before any word goes to the recorder, the
// receive job is made in the destination and notes where its bytes come from; its failure is the
// storage's (the job's `failure_scope` stays "storage"). Then the link slot must still hold the
// session the file was chosen in, a fresh listing must show the recorder idle and the file unchanged (same
// directory and name, the same size and duration, both absent or both equal), then the file is
// received and finished. A failure from the checks on is settled before its error comes back: a
// Wi-Fi stream that had begun is stopped and the stop journalled as "transfer_stop_result"; a
// settled stop keeps the link and pauses the hotspot, otherwise the link is checked (a lost one is
// dropped by the port) and, kept, the job's `failure_scope` says whose fault it was ("transport"
// while the recorder records, else "file"). What closing the receive job reported is the job's
// warning on every such way out. A file that arrived whole and failed while it was finished says
// nothing about the link; its finishing set the job's scope.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::service {

inline constexpr const char* kSessionChangedText = "The recorder session changed. Select the file again";
inline constexpr const char* kStillCapturingText =
    "The recorder is still recording. Stop it on the device before downloading";
inline constexpr const char* kFileGoneText = "This recording is no longer on the device. Refresh the list";
inline constexpr const char* kFileChangedText = "This recording changed on the device. Refresh and select it again";

struct RecordingTransferPorts {
  // The session identifier of the link in the slot, or none.
  std::function<std::optional<std::string>()> current_session;
  // The recorder over the link of the transfer's session.
  batches::RecorderAccess recorder;
  // After a failed transfer: whether the link survived (a lost link is taken down by the port).
  // Unset: the link is taken as kept.
  std::function<bool(std::string_view error)> link_survived;
  // After a Wi-Fi transfer that failed once it had begun: stops the recorder's stream on the link;
  // success when the stop settled.
  std::function<core::Status()> stop_transfer;
};

struct RecordingTransfer {
  std::string job_id;  // the live job; also the receive job's
  std::string session_id;
  transport::DeviceFile file;  // as it was chosen
  std::string device_id;
  // The folder the copy is published into.
  std::filesystem::path destination;
  // The managed library record {path, identity, parent_identity} a batch fixed when it was made:
  // the destination must still be its path and the very folder it names.
  std::optional<core::json::Value> library;
  bool wifi = false;
};

struct TransferredRecording {
  batches::ReceivedCopy copy;
  transport::DeviceFile listed;  // the file as the fresh listing names it
};

// The received copy, or the error kept through its settling.
std::expected<TransferredRecording, std::string> download_recording(RecorderService& service,
                                                                   const RecordingTransferPorts& ports,
                                                                   const RecordingTransfer& job,
                                                                   const std::atomic<uint32_t>& cancel);

}  // namespace external_recorder::service
