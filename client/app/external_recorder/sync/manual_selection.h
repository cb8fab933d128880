#pragma once
// Taking recordings of the confirmed recorder out of automatic sync, and giving them back.
// Exclusion first proves what each recording is: under manual priority it reads every original
// again on the recorder and stores its SHA-256 with the exclusion, so the automatic pass can later
// tell the same recording from a changed one. Allowing only removes the stored entries.
//
// Exclusion: checks -> owner reserved -> drained -> recorder ready -> slot claimed -> every source
// read and hashed -> slot released -> record stored, batch items skipped, a running automatic
// batch that still has to import one of them stopped (stop request 2) -> finish.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/sync/manual_priority.h"

namespace external_recorder::sync {

inline constexpr size_t kSelectionLimit = 10000;
inline constexpr const char* kSelectRecordingsText = "Select recordings (maximum 10,000)";
inline constexpr const char* kInvalidRecordingSelectionText = "Invalid recording selection";
inline constexpr const char* kNoLongerListedText = "A selected recording is no longer in the recorder list";
inline constexpr const char* kIncompleteMetadataText =
    "Recorder metadata is incomplete; this recording cannot be tracked safely";
inline constexpr const char* kRecorderDisconnectedText = "Recorder disconnected";
inline constexpr const char* kListChangedText = "The recording list changed; select it again";
inline constexpr const char* kSourceUnidentifiedText = "Source could not be identified";

// What exclusion needs of the recorder beside the handshake.
struct ManualSelectionPorts {
  // Makes the confirmed recorder ready for the manual operation of `owner_id` (reconnecting it).
  std::function<core::Status(std::string_view device_id, std::string_view owner_id)> ensure_ready;
  // The recorder over the link of `session_id`; its exchanges fail once that link is gone.
  std::function<batches::RecorderAccess(std::string_view session_id)> access;
  // After a failed source check: checks the link of `session_id` ("source_verification"); true
  // when it is still up. Unset: the link counts as lost.
  std::function<bool(std::string_view session_id, std::string_view error)> probe_link;
  // Ends the link of `session_id` after a verification that lost it, publishing `reason`.
  std::function<void(std::string_view session_id, std::string_view reason)> drop_link;
};

// "sync/exclude" (allow false) and "sync/allow" (allow true) with the body's `file_ids`.
core::Status select_for_manual_sync(const ManualPriority& priority, const ManualSelectionPorts& ports,
                                    const core::json::Value& body, bool allow);

// After a manual import of `identity`: its exclusion and cancellation entries go when they were
// made for the content this session read of the original. Errors are dropped.
void lift_exclusion_after_import(batches::ManagementDocument& document, std::string_view device_id,
                                 std::string_view identity, std::string_view session_id);

// Asks a running automatic batch to stop (stop request 2) when it still has to import one of
// `identities`.
void yield_automatic_batch_to_selection(batches::ManagementDocument& document, const std::set<std::string>& identities);

}  // namespace external_recorder::sync
