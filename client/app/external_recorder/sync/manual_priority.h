#pragma once
// A manual recorder operation takes the recorder from automatic work through one fixed
// handshake: reserve the priority owner -> drain automatic work (50 ms polls, 60 s deadline) ->
// the confirmed recorder ready -> claim the slot (40 tries, 50 ms apart) -> the work -> finish
// (owner released, stop request cleared, the paused automatic queue restored).
//
// Sync activity as published: preparing -> paused_for_manual -> restoring | idle -> restored |
// paused. A failure anywhere after the reservation goes straight to the finish step.
//
// Every wait is a sleep on the injected clock; the flags are read without the live-state lock,
// and the owner record, the live state and the active batch marker are each read under their own
// lock, never nested here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/batch_records.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/recorder_service.h"

namespace external_recorder::sync {

inline constexpr std::chrono::seconds kDrainLimit{60};
inline constexpr std::chrono::milliseconds kDrainPoll{50};
inline constexpr int kClaimAttempts = 40;
inline constexpr std::chrono::milliseconds kClaimRetry{50};
inline constexpr std::chrono::milliseconds kSecondResumeDelay{400};

inline constexpr const char* kPreparingTransferText =
    "Preparing your manual operation. Stopping the current transfer and waiting for the recorder to be safely "
    "released…";
inline constexpr const char* kPreparingVerificationText =
    "Stopping automatic source verification before your manual operation…";
inline constexpr const char* kPausedForManualActivityText =
    "Automatic sync is temporarily paused for your manual operation. Completed recordings are kept.";
inline constexpr const char* kFinishDownloadFirstText =
    "Finish the current download before starting another recorder operation";
inline constexpr const char* kDrainTimeoutText = "The current recorder operation did not stop in time. Try again";
inline constexpr const char* kDrainTimeoutJournalText = "The current recorder operation did not stop in time";
inline constexpr const char* kFinishedAutoOffText = "Manual operation finished. Automatic sync is off.";
inline constexpr const char* kFinishedStillPausedText =
    "Manual operation finished. Automatic sync is still paused; check the recorder and workspace.";
inline constexpr const char* kFinishedRestoringText =
    "Manual operation finished. Restoring the temporarily paused automatic queue…";
inline constexpr const char* kRestoredText = "Automatic sync restored.";
inline constexpr const char* kRemainsPausedText =
    "Automatic sync remains paused. Check the recorder and target workspace before continuing.";
inline constexpr const char* kNotRestorableText =
    "Automatic restore could not continue this queue. Continue it manually when ready.";

// What the handshake works on; the application builds one beside the batch queue.
struct ManualPriority {
  batches::ManagementDocument& document;
  batches::BatchWorkerState& worker;
  const core::Clock& clock;
  // Continues a paused batch {batch_id, session_id} as a system restore (not a retry).
  std::function<core::Status(const core::json::Value& request)> continue_batch;
  // Runs a task off the caller's thread (the delayed second restore); none: it is skipped.
  std::function<void(std::function<void()>)> spawn;
};

// The reservation of kinds 1, 2 and 3, journalled as "manual_owner_reserved".
core::Result<PriorityOwner> reserve_manual_owner(RecorderService& service, PriorityOwnerKind kind);
// True when `owner_id` held priority and is now released ("manual_owner_released").
bool journal_manual_owner(RecorderService& service, std::string_view owner_id);

// Whether a deletion owner's plan has lapsed, judged on a copy of the prepared plan: no plan
// while the owner names one, a plan that is not the owner's, or one whose `expires_at` (whole
// seconds; anything but an integer that fits counts as 0) is before `now_seconds`.
bool deletion_owner_expired(const std::optional<core::json::Value>& prepared_plan, const PriorityOwner& owner,
                            int64_t now_seconds);
// Drops a deletion owner (bound to `plan_id` when one is given); never an owner of another kind.
bool release_deletion_owner(RecorderService& service, const std::optional<std::string>& plan_id);

core::Status drain_for_manual_operation(const ManualPriority& priority);
core::Result<ClaimedOperation> acquire_operation_with_retry(RecorderService& service, std::string_view owner_id,
                                                            const core::Clock& clock);
// Never fails: an owner that is no longer this operation's makes it do nothing.
void finish_manual_operation(const ManualPriority& priority, std::string_view owner_id);
void resume_automatic_sync(const ManualPriority& priority);

// The id of the first automatic batch paused for a manual operation or an exclusion fence that
// needs no manual recovery; none when that batch has no text id.
std::optional<std::string> find_paused_automatic_batch(const core::json::Value& snapshot);
// Clears the batch's pause marks and, while it is still paused, tells the user to continue it.
// Errors are dropped.
void mark_batch_not_restorable(batches::ManagementDocument& document, std::string_view batch_id);

}  // namespace external_recorder::sync
