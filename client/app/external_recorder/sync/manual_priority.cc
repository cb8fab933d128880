/*
 * Lets a manual operation take the recorder from automatic work and hands it back afterwards. An
 * owner is reserved and journalled under admission; the drain then stops an automatic batch or a
 * background read through the service's flags and waits until the recorder is idle, and the claim
 * is retried a limited number of times. finish_manual_operation releases the owner before it tries
 * to resume, since resume_automatic_sync does nothing while an owner exists. A paused batch is
 * recognised by marks in the document, which are cleared when its continuation is refused.
 */
#include "external_recorder/sync/manual_priority.h"

#include "external_recorder/sync/device_preferences.h"


namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

namespace {

bool flag_set(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

// Both the begin and the timeout entry carry these fields, so the journal shows which activity did
// not end.
Value drain_flags(RecorderService& service) {
  return Value{{"operation_busy", service.operation_running()},
               {"batch_active", flag_set(service.batch_active_flag())},
               {"background_active", flag_set(service.background_read_flag())}};
}

// The batch the worker runs, as the snapshot lists it; with no marker the first batch without a
// text id stands for it.
const Value* running_batch_of(const Value& snapshot, const std::optional<std::string>& active_id) {
  // The result points into `snapshot`, which must outlive it. With marker "b2" and batches "b1"
  // and "b2" it is the second; a marker that matches no batch gives null.
  const Value& batches = json::member(snapshot, "batches");
  if (!batches.is_array()) return nullptr;
  for (const Value& batch : batches) {
    const auto id = json::as_string(json::member(batch, "id"));
    if (active_id ? (id && *id == *active_id) : !id) return &batch;
  }
  return nullptr;
}

const Value& preference_of(const Value& snapshot, const char* name) {
  return json::member(json::member(snapshot, "preferences"), name);
}

// `recording` must be an explicit false, so an unknown state is not restorable, whereas a missing
// `connection_paused` counts as not paused.
bool restorable_state(const Value& snapshot) {
  return json::text_is(json::member(snapshot, "phase"), "ready") && json::member(snapshot, "recording") == Value(false) &&
         !json::is_true(preference_of(snapshot, "connection_paused"));
}

// The live state with the stored batches and the current device's preferences beside it: what
// the handshake decides on, read from the document itself.
Value handshake_view(const ManualPriority& priority) {
  // The parts are read one after another, so they need not stem from the same moment. The batches
  // are copied out of the document, which lets the view be used without its lock.
  Value view = priority.document.service()->live_state_copy();
  view["batches"] = priority.document.read([](const Value& d) { return json::member(d, "batches"); });
  view["preferences"] = device_sync_preferences(priority.document, priority.clock);
  return view;
}

}  // namespace

core::Result<PriorityOwner> reserve_manual_owner(RecorderService& service, PriorityOwnerKind kind) {
  // The record is journalled before any operation can be admitted under the new owner.
  return service.under_admission([&]() -> core::Result<PriorityOwner> {
    // If the owner cannot be locked, the error returns here and nothing is journalled.
    PriorityOwner owner = TRY(service.lock_priority_owner(kind));
    const Value snapshot = service.live_state_copy();
    service.journal_event("manual_owner_reserved",
                          Value{{"owner_id", owner.owner_id}, {"session_id", json::member(snapshot, "session_id")}});
    return owner;
  });
}

// This releases the owner as well as journalling it; on false, finish_manual_operation stops
// without touching the flags or the queue.
bool journal_manual_owner(RecorderService& service, std::string_view owner_id) {
  // Journalled before another owner can be reserved and journal its own record.
  return service.release_priority_owner(owner_id, [&] {
    service.journal_event("manual_owner_released", Value{{"owner_id", std::string(owner_id)}});
  });
}

bool deletion_owner_expired(const std::optional<Value>& prepared_plan, const PriorityOwner& owner,
                            int64_t now_seconds) {
  // Without a prepared plan, an owner that names a plan is expired, and one that names none is
  // not.
  if (!prepared_plan) return owner.deletion_plan_id.has_value();
  const auto plan_id = json::as_string(json::member(*prepared_plan, "id"));
  // The ids must be equal or both absent.
  const bool matches = plan_id ? owner.deletion_plan_id && *owner.deletion_plan_id == *plan_id
                               : !owner.deletion_plan_id.has_value();
  const Value& expires = json::member(*prepared_plan, "expires_at");
  int64_t expiry = 0;
  // Unsigned is tested first because an unsigned number also passes is_number_integer. A missing,
  // non-integer or too large expiry stays 0 and so counts as long past. With now at 1000, an
  // expiry of 1000 still holds and 999 has expired.
  if (expires.is_number_unsigned()) {
    if (expires.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) expiry = static_cast<int64_t>(expires.get<uint64_t>());
  } else if (expires.is_number_integer()) {
    expiry = expires.get<int64_t>();
  }
  return !matches || expiry < now_seconds;
}

bool release_deletion_owner(RecorderService& service, const std::optional<std::string>& plan_id) {
  return service.release_deletion_owner(plan_id);
}

core::Status drain_for_manual_operation(const ManualPriority& priority) {
  RecorderService& service = *priority.document.service();
  if (flag_set(service.batch_active_flag())) {
    service.publish_sync_activity("preparing", kPreparingTransferText);
    const Value snapshot = handshake_view(priority);
    std::optional<std::string> active_id;
    {
      // The worker's lock is held just long enough to copy the marker.
      std::lock_guard lock(priority.worker.mu);
      active_id = priority.worker.active_marker;
    }
    const Value* batch = running_batch_of(snapshot, active_id);
    // Only automatic work gives way; a transfer the user started (or continued) runs to its end.
    if (batch == nullptr || !json::is_true(json::member(*batch, "automatic")) ||
        json::is_true(json::member(*batch, "manual_continue")))
      return core::fail(kFinishDownloadFirstText);
    // The stop flag is raised before the cancel, so that a worker whose operation is cancelled can
    // already see it. finish_manual_operation sets it back to 0.
    service.stop_request_flag().store(1, std::memory_order_release);
    service.request_operation_cancel();
  }
  if (flag_set(service.background_read_flag())) {
    service.publish_sync_activity("preparing", kPreparingVerificationText);
    service.request_operation_cancel();
  }
  // The monotonic clock keeps the limit independent of changes to the wall time.
  const auto start = priority.clock.mono_now();
  service.journal_event("manual_drain_begin", drain_flags(service));
  const auto deadline = start + kDrainLimit;
  while (flag_set(service.batch_active_flag()) || service.operation_running()) {
    // Asked again on each poll, so that an operation the background read starts after the first
    // request is cancelled as well.
    if (flag_set(service.background_read_flag())) service.request_operation_cancel();
    // The loop condition is tested before the deadline, so work that ends during the last sleep
    // still counts as drained.
    if (priority.clock.mono_now() >= deadline) {
      Value fields = drain_flags(service);
      fields["wait_ms"] = core::elapsed_ms(start, priority.clock.mono_now());
      fields["error"] = kDrainTimeoutJournalText;
      service.journal_event("manual_drain_timeout", std::move(fields));
      return core::fail(kDrainTimeoutText);
    }
    priority.clock.sleep_for(kDrainPoll);
  }
  service.publish_sync_activity("paused_for_manual", kPausedForManualActivityText);
  return {};
}

core::Result<ClaimedOperation> acquire_operation_with_retry(RecorderService& service, std::string_view owner_id,
                                                            const core::Clock& clock) {
  for (int attempt = 1;; ++attempt) {
    auto claimed = service.begin_owned_operation(owner_id);
    // The last failure is returned without another sleep: a limit of n attempts means at most n
    // claims and n - 1 waits. Every kind of failure is retried alike.
    if (claimed || attempt >= kClaimAttempts) return claimed;
    clock.sleep_for(kClaimRetry);
  }
}

std::optional<std::string> find_paused_automatic_batch(const Value& snapshot) {
  const Value& batches = json::member(snapshot, "batches");
  if (!batches.is_array()) return std::nullopt;
  for (const Value& batch : batches) {
    const bool paused_mark = json::is_true(json::member(batch, "paused_for_manual")) ||
                             json::is_true(json::member(batch, "paused_for_fence"));
    // All of these must hold: a manual batch, one no longer paused, or one that needs manual
    // recovery is passed over even if it carries a pause mark.
    if (paused_mark && json::is_true(json::member(batch, "automatic")) &&
        json::text_is(json::member(batch, "status"), "paused") &&
        !json::is_true(json::member(batch, "manual_recovery_required"))) {
      // The first match decides; if it has no text id the result is none, and later batches are
      // not looked at.
      const auto id = json::as_string(json::member(batch, "id"));
      return id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
    }
  }
  return std::nullopt;
}

void mark_batch_not_restorable(batches::ManagementDocument& document, std::string_view batch_id) {
  (void)document.update([&](Value& d) -> core::Result<Value> {
    Value& batches = d["batches"];
    if (!batches.is_array()) return Value();
    for (Value& batch : batches) {
      if (!json::text_is(json::member(batch, "id"), batch_id)) continue;
      // Clearing both marks keeps find_paused_automatic_batch from choosing this batch again. Its
      // status is left as it is, and the error text is set only while it is still paused.
      batch["paused_for_manual"] = false;
      batch["paused_for_fence"] = false;
      if (json::text_is(json::member(batch, "status"), "paused")) batch["error"] = kNotRestorableText;
      break;
    }
    return Value();
  });
}

void finish_manual_operation(const ManualPriority& priority, std::string_view owner_id) {
  RecorderService& service = *priority.document.service();
  if (!journal_manual_owner(service, owner_id)) return;
  // Cleared before the resume below, so that a continued batch does not start under the old stop
  // request.
  service.stop_request_flag().store(0, std::memory_order_release);
  const Value snapshot = handshake_view(priority);
  const bool paused_queue = find_paused_automatic_batch(snapshot).has_value();
  const bool auto_sync = preference_of(snapshot, "auto_sync") != Value(false);
  const bool restorable = restorable_state(snapshot);
  // The first condition that applies wins: with automatic sync off, the text says so even if a
  // paused queue exists, and the activity is "idle". "restoring" needs all three conditions.
  const char* message = !auto_sync       ? kFinishedAutoOffText
                        : !restorable    ? kFinishedStillPausedText
                        : paused_queue   ? kFinishedRestoringText
                                         : kRestoredText;
  service.publish_sync_activity(auto_sync && restorable && paused_queue ? "restoring" : "idle", message);
  resume_automatic_sync(priority);
  // This try matters when the first returned early, for instance because an operation was still
  // running. After a refused continuation the marks are gone, so that batch is not tried twice.
  if (paused_queue && priority.spawn) {
    // A second try once the operation that just ended has let go of the recorder.
    ManualPriority later = priority;
    // The task captures its own copy, as `priority` may be gone by the time it runs; the document
    // behind the copy is shared and must outlive the task.
    priority.spawn([later]() {
      later.clock.sleep_for(kSecondResumeDelay);
      resume_automatic_sync(later);
    });
  }
}

void resume_automatic_sync(const ManualPriority& priority) {
  RecorderService& service = *priority.document.service();
  // This and the returns below leave the pause marks in place, so a later call can still restore
  // the batch.
  if (service.has_priority_owner() || service.operation_running()) return;
  const Value snapshot = handshake_view(priority);
  if (preference_of(snapshot, "auto_sync") == Value(false) || json::is_true(preference_of(snapshot, "connection_paused")))
    return;
  const auto batch_id = find_paused_automatic_batch(snapshot);
  if (!batch_id) return;
  // The session id goes along with the request, so without a session no continuation is tried.
  const Value& session = json::member(snapshot, "session_id");
  if (!json::text_is(json::member(snapshot, "phase"), "ready") || json::member(snapshot, "recording") != Value(false) ||
      session.is_null())
    return;
  // Without a `continue_batch` port the batch is treated like a refused one: its marks are cleared
  // and the activity says that it remains paused.
  core::Status continued = priority.continue_batch
                               ? priority.continue_batch(Value{{"batch_id", *batch_id}, {"session_id", session}})
                               : core::fail(kNotRestorableText);
  if (continued) {
    service.publish_sync_activity("restored", kRestoredText);
    return;
  }
  mark_batch_not_restorable(priority.document, *batch_id);
  service.publish_sync_activity("paused", kRemainsPausedText);
}

}  // namespace external_recorder::sync
