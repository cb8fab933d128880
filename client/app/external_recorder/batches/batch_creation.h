#pragma once
// Creation of an import batch: one request to copy a selection of the connected recorder's files
// into the workspace. Checked against the live recorder state, idempotent per request id (the
// same selection again creates nothing; another selection under the same id is refused),
// appended to the management document and handed with the claimed operation slot to the batch
// worker, which owns the slot from then on.
//
// Lock order: the batch start lock, then (inside the document update) the document lock and the
// workspace writer lock; the writer lock is also taken alone for the deletion clock.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/batch_records.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::batches {

inline constexpr size_t kBatchFileLimit = 10000;
inline constexpr const char* kQueueUnreadableText = "Recorder queue cannot be read safely. Existing progress was preserved";
inline constexpr const char* kQueueCleanupText = "A queue cleanup is in progress";
inline constexpr const char* kTargetFolderGoneText =
    "The target workspace no longer exists. Choose a workspace before starting";
inline constexpr const char* kInvalidRequestIdText = "Invalid batch request ID";
inline constexpr const char* kRequestIdReusedText = "Batch request ID already belongs to another selection";
inline constexpr const char* kRefreshRecorderText = "Refresh the connected recorder before downloading";
inline constexpr const char* kSelectionSizeText = "Select recordings for this batch (maximum 10000)";
inline constexpr const char* kInvalidSelectionText = "Invalid recorder file selection";
inline constexpr const char* kFileNotListedText = "A selected recording is no longer in the recorder list";
inline constexpr const char* kImportsNotWiredText = "Recorder imports are not available";
inline constexpr const char* kBatchCanceledText = "This batch was canceled. Select recordings to start a new batch";
inline constexpr const char* kSameRecorderText = "Connect and refresh the same recorder before continuing this batch";
inline constexpr const char* kConnectionChangedText = "The recorder connection changed. Refresh before continuing";
inline constexpr const char* kWifiNeedsSizeText =
    "Wi-Fi transfer needs a known recording size. Use Download & import instead.";

struct RecorderLibrary {
  std::string destination;  // the save folder's path
  core::json::Value record;  // the service's record of it
};

// What creation needs from beside the recorder: each is set by the application at set-up.
struct BatchCreationPorts {
  // Opens the recorder library for writing.
  std::function<core::Result<RecorderLibrary>()> open_library;
  // The target workspace folder must still exist (the empty id: no folder).
  std::function<core::Status(std::string_view folder_id)> check_target_folder;
  // Starts the worker of the new batch; it owns the slot from here on.
  std::function<void(std::string batch_id, std::string session_id, ClaimedOperation operation)> spawn_worker;
};

class BatchQueue {
 public:
  BatchQueue(ManagementDocument& document, BatchCreationPorts ports) : document_(document), ports_(std::move(ports)) {}

  // True when a batch was created and its worker started, false when the request needs none.
  core::Result<bool> create_batch(const core::json::Value& request, std::optional<std::string> owner_id = std::nullopt);

  // Continues or resumes the batch named by `batch_id` (with the `session_id` the caller saw):
  // `retry` puts failed stages back to pending; an automatic continue keeps an automatic batch
  // automatic and holds no priority, a continuation the user asked for holds priority for the run.
  core::Status continue_batch(const core::json::Value& body, bool retry, bool automatic);

  BatchWorkerState& worker_state() { return worker_; }
  std::mutex& start_lock() { return start_mu_; }

 private:
  core::Result<bool> create_locked(const core::json::Value& request, const std::optional<std::string>& owner_id);

  ManagementDocument& document_;
  BatchCreationPorts ports_;
  std::mutex start_mu_;  // the batch start lock
  BatchWorkerState worker_;
};

// A new item for a listed file of the device.
core::json::Value new_batch_item(std::string_view device_id, const transport::DeviceFile& file, bool auto_process);

}  // namespace external_recorder::batches
