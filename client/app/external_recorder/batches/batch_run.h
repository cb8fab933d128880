#pragma once
// The run of one import batch and the worker that carries it. The worker holds the recorder's
// single operation slot from its start to its end and runs the items one after the other; each
// item goes transfer (or the reuse of a copy proven equal to the original) -> import as a memo ->
// clean-up of the original -> automatic processing, and every step is stored in the item before
// the next one starts, so a run that dies anywhere is taken up again from the stored statuses.
//
// Worker states: starting -> preparing Wi-Fi (a Wi-Fi batch with items still to transfer) ->
// running items -> closing hotspot (Wi-Fi, after success or a cancel) -> pausing (after an
// error) -> finishing (the manual operation ends) -> ended (registration and slot released).
//
// The clean-up deletes an original only when a fresh read of it hashes equal to the kept copy,
// the copy on disk still verifies, the device still allows it and "unknown" is stored first; an
// item with any clean-up status is never offered again.
//
// Lock order: the run holds no lock of its own; each item step takes the document lock (and the
// writer lock inside it), and every recorder exchange takes the connection lock of the access.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/batch_records.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/recording_download.h"

namespace external_recorder::batches {

inline constexpr const char* kRunCanceledText = "canceled";
inline constexpr const char* kAutoSyncOffText =
    "Automatic sync was turned off. Completed imports are retained; continue this queue manually.";
inline constexpr const char* kReconnectSameDeviceText = "The recorder disconnected. Reconnect the same device and resume";
inline constexpr const char* kReconnectToVerifyText = "The recorder disconnected. Reconnect to verify the existing copy";
inline constexpr const char* kTransferPausedText =
    "Recorder transfer paused. Reconnect the same device and resume; incomplete transfers restart from the beginning";
inline constexpr const char* kNoReceiptText = "Download completed without a verified receipt; computer files were preserved";
inline constexpr const char* kSavedCopyChangedText =
    "The saved computer copy changed or is missing. Restore the complete copy before retrying import";
inline constexpr const char* kStopRecorderText = "Stop the recorder before checking source integrity";
inline constexpr const char* kSourceSizeChangedText = "Recorder source size changed while verifying";
inline constexpr const char* kNotVerifiedText = "Current source content could not be verified. Local import is retained.";
inline constexpr const char* kCleanupCanceledText = "Recorder cleanup canceled before command issuance";
inline constexpr const char* kCleanupRecordingText =
    "End the recording on your device before deleting files; cleanup stopped before command issuance";
inline constexpr const char* kCleanupRevokedText =
    "Recorder cleanup authorization was revoked before command issuance";
inline constexpr const char* kRefusedDeletionText = "Recorder refused deletion";
inline constexpr const char* kCleanupUnknownProbeText =
    "Original cleanup result is unknown. Check the recorder manually; it will not be retried automatically.";
inline constexpr const char* kAbsenceUnverifiedText = "Deletion acknowledgment received, but absence could not be verified";
inline constexpr const char* kCleanupUnknownText =
    "Original cleanup result is unknown. Check the recorder manually; it will not be retried automatically.";
inline constexpr const char* kPausedForManualText = "Paused for a manual operation. It resumes automatically when safe.";
inline constexpr const char* kPausedForFenceText = "Paused to apply your automatic-sync exclusion. It resumes automatically.";

// What the run needs from beside the recorder; set by the application, stood in for by tests.
// An item's transfer runs as a single download does, over the transfer ports (the link slot's
// session, the recorder over the batch's link, the transfer stop and the link check).
struct BatchRunPorts : service::RecordingTransferPorts {
  // The target workspace folder must still exist (the empty id: no folder).
  std::function<core::Status(std::string_view folder_id)> check_target_folder;
  // The workspace's import of a saved copy under the workspace's write lock: the memo, with
  // `_recorder_import_created` true when this call made it.
  std::function<core::Result<core::json::Value>(std::string_view memo_id, const std::filesystem::path& path,
                                                const core::json::Value& metadata,
                                                const std::atomic<uint32_t>& cancel)>
      import_recording;
  // The automatic processing an imported recording's recorder members ask for.
  std::function<core::Status(std::string_view memo_id)> after_import;
  // Conversation reconstruction's intake of a memo the batch has just made, with the batch's
  // reconstruction choice and capture qualification: true when the memo is held for the
  // reconstruction (its automatic processing then waits for it). Its error pauses the batch.
  std::function<core::Result<bool>(std::string_view memo_id, std::string_view device_id, bool auto_reconstruct,
                                   const core::json::Value& capture_qualification)>
      admit_imported_memo;
  // The application data directory whose cleanup storage keeps the transfers' receipts; unset:
  // the process's own.
  std::function<core::Result<std::filesystem::path>()> data_root;
  // The hotspot path of a Wi-Fi batch, opened before and closed after its transfers.
  std::function<core::Status(std::string_view session_id, const CancelFlag& cancel)> prepare_wifi;
  std::function<void()> close_hotspot;
  // Ends the manual operation a batch belongs to (priority released, automatic work restored).
  std::function<void(std::string_view owner_id)> finish_manual_operation;
  // The clean-up permission's generation: the actions that withdraw it (disconnect, forget,
  // delete_after_import off) advance it; an original is deleted only while it is unchanged.
  std::function<uint64_t()> cleanup_authorization;
  // The lock of the recorder's connection settings, held by a clean-up from its last checks until
  // its outcome is stored: an action that withdraws the permission advances the generation and
  // then takes this lock, so it waits for a deletion already in flight to be recorded.
  std::function<std::unique_lock<std::mutex>()> hold_connection;
  // 0 none, 1 a manual operation asked automatic work to stop, 2 an exclusion overlaps the batch.
  std::function<uint8_t()> stop_request;
  // The workspace's write lock, taken for writing: held for the whole import of one item and from
  // a clean-up's check of the retained copy until its outcome is stored, so no workspace change
  // (a memo moved to the trash, deleted) runs beside either. Released when the value is dropped.
  // Unset: nothing is held.
  std::function<core::Result<std::shared_ptr<void>>()> hold_workspace_writes;
  // After a failed check of a kept copy or a clean-up error: checks the batch's link under
  // `operation` and, when it is not retained (or already gone), drops it and publishes the
  // disconnection with `error`. Unset: nothing is checked.
  std::function<void(std::string_view error, std::string_view operation)> probe_link;
};

// The import members handed to the workspace for one item of `batch`.
core::json::Value import_metadata(const core::json::Value& batch, const core::json::Value& item,
                                  const transport::DeviceFile& file);

// The recorder's original read again over `access`: listed unchanged and not being captured, then
// received whole; its hash is noted for the session while the live state still shows it. True
// when it equals `source_copy` (size and SHA-256), false when it differs or is no longer listed
// as it was.
core::Result<bool> check_source_integrity(ManagementDocument& document, const RecorderAccess& access,
                                          std::string_view session_id, const transport::DeviceFile& file,
                                          const std::atomic<uint32_t>& cancel, const core::json::Value& source_copy);

// Success, or the text that pauses the batch.
core::Status run_batch_items(ManagementDocument& document, const BatchRunPorts& ports, std::string_view batch_id,
                             std::string_view session_id, const CancelFlag& cancel);

// The completion rule: canceled stays; a failed download, import or transcription gives
// "completed_with_errors"; else "completed".
core::Status complete_batch(ManagementDocument& document, std::string_view batch_id);
core::Status pause_batch(ManagementDocument& document, std::string_view batch_id, bool for_stop_request,
                         uint8_t stop_request, std::string_view error);
// The worker's whole run, on the calling thread; it ends with the registration and the slot
// released (the guard and the operation are dropped last).
void run_batch_worker(ManagementDocument& document, const BatchRunPorts& ports, std::string batch_id,
                      std::string session_id, ClaimedOperation operation, BatchWorkerState& registration);

// Starts the worker on `spawn` (the application's task runner); nothing waits for it.
void spawn_batch_worker(std::shared_ptr<ManagementDocument> document, std::shared_ptr<const BatchRunPorts> ports,
                        BatchWorkerState& state, const std::function<void(std::function<void()>)>& spawn,
                        std::string batch_id, std::string session_id, ClaimedOperation operation);

}  // namespace external_recorder::batches
