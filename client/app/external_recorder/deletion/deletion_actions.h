#pragma once
// The three deletion actions of the front end: "deletion/prepare" turns a selection into a plan
// (held here and published as `deletion_plan`) while the deletion keeps the manual priority over
// automatic sync; "deletion/confirm" consumes the plan and runs the deletes under the link lock;
// "deletion/close" ends a preparation or review, or asks a running confirmation to stop.
//
// Lock order: the owner lock (inside the service) and the plan lock are never nested here; the
// closed-request set has its own lock, taken alone.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/deletion/deletion_run.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/manual_priority.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::deletion {

inline constexpr const char* kPreparationClosedText = "Deletion preparation was closed. Nothing was deleted";
inline constexpr const char* kReconnectSelectText =
    "Reconnect and select completed recordings from the current device session";
inline constexpr const char* kConnectFirstText = "Connect a recorder first";
inline constexpr const char* kInvalidRequestIdText = "Invalid deletion request ID";
inline constexpr const char* kExactSelectionText = "Select the exact recordings from the current recorder list";
inline constexpr const char* kDeviceChangedText = "Recordings changed on the device. Refresh and select them again";
inline constexpr const char* kConfirmationRunningText = "A deletion confirmation is already running";
inline constexpr const char* kRecorderDisconnectedText = "Recorder disconnected";
inline constexpr const char* kUnexpectedDeleteReplyText =
    "Unexpected recorder response during deletion; reconnect to check the result";
inline constexpr auto kDeleteReplyLimit = std::chrono::seconds(8);

// What the service keeps for the deletion beside its priority owner.
class DeletionDesk {
 public:
  std::optional<core::json::Value> take_plan();
  // A copy of the prepared plan, left in place.
  std::optional<core::json::Value> copy_plan() const;
  void store_plan(core::json::Value plan);
  void close_request(const std::string& request_id);
  bool request_closed(const std::string& request_id) const;
  // Held by a preparation from its last open check until its plan is stored and published, and by
  // "deletion/close" while it closes, releases and empties, so that a close never lands between
  // them. Taken before the plan's and the closed set's locks, and before the live state's.
  std::unique_lock<std::mutex> hold_step() { return std::unique_lock(step_mu_); }

 private:
  std::mutex step_mu_;
  mutable std::mutex plan_mu_;
  std::optional<core::json::Value> plan_;  // guarded by plan_mu_
  mutable std::mutex closed_mu_;
  std::set<std::string> closed_;  // guarded by closed_mu_
};

// The link slot under the transport lock; the work may end the session (reset the slot).
using LinkWork = std::function<core::Status(std::unique_ptr<transport::RecorderLink>& link)>;

using DeviceReconnect = std::function<core::Status(std::string_view device_id, std::string_view owner_id)>;

struct DeletionActionPorts {
  RecorderService* service = nullptr;
  // Drain, finish and resume of the manual priority.
  const sync::ManualPriority* priority = nullptr;
  const core::Clock* clock = nullptr;
  std::function<core::Status(const LinkWork& work)> with_link;
  // Both the library copy and the workspace audio still verify (run off the link).
  std::function<core::Result<bool>(const transport::DeviceFile& file, std::string_view device_id)> has_verified_copy;
  // The original read again equals the kept copy.
  std::function<core::Result<bool>(transport::RecorderLink& link, const transport::DeviceFile& file,
                                   std::string_view device_id, const std::atomic<uint32_t>& cancel)>
      verify_item_copy;
  // Runs a task off the caller's thread (the resume after a close); none: it runs inline.
  std::function<void(std::function<void()>)> spawn;
  // The confirmed recorder back on a new link for the manual operation of `owner_id`.
  DeviceReconnect reconnect_device;
};

// The manual operation's recorder ready: at once when the live state shows that device ready in a
// session, else through `reconnect`, whose error is the answer (none: "Connect a recorder first").
core::Status ensure_device_ready(RecorderService& service, std::string_view device_id, std::string_view owner_id,
                                 const DeviceReconnect& reconnect);

// The connected device's id when the snapshot is ready, not capturing and in the request's session.
core::Result<std::string> check_ready_session(const core::json::Value& snapshot, const core::json::Value& request);
core::Status preparation_open(const DeletionDesk& desk, RecorderService& service, const std::string& request_id,
                              const std::string& owner_id);
// The keys of the selected files that are listed and have one, in selection order.
std::vector<std::string> collect_file_keys(const std::vector<std::string>& file_ids, const core::json::Value& files,
                                           std::string_view device_id);

// The plan's id, or why there is none.
core::Result<std::string> prepare_deletion(DeletionDesk& desk, const DeletionActionPorts& ports,
                                           const core::json::Value& body);
core::Status confirm_deletion(DeletionDesk& desk, const DeletionActionPorts& ports, const core::json::Value& body);
core::Status close_deletion_request(DeletionDesk& desk, const DeletionActionPorts& ports, const core::json::Value& body);

// The kept copy of the file still verifies and the original, read again over `access` into a
// throw-away receive job, equals it: true, false (changed or gone, no copy) or the recorder's error.
core::Result<bool> verify_item_copy_on_link(batches::ManagementDocument& document,
                                            const batches::RecorderAccess& access, std::string_view session_id,
                                            const transport::DeviceFile& file, std::string_view device_id,
                                            const std::atomic<uint32_t>& cancel);

// One delete command and its answer (8 s on the link's clock).
core::Result<DeleteReply> send_delete_command(transport::RecorderLink& link, const transport::DeviceFile& file);
// After a failure: the link is probed, and dropped with `text` when it is not healthy.
void settle_link_after_failure(RecorderService& service, std::unique_ptr<transport::RecorderLink>& link,
                               std::string_view text);

}  // namespace external_recorder::deletion
