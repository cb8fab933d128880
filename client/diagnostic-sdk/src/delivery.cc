// The delivery thread: one pass over the due queue entries, then a pause of 2 seconds, for as
// long as the session is active. A pass verifies each due report, exports it through the local
// sink and, with automatic reports on, uploads it with back-off. The queue lock is held only to
// select, copy and change one entry at a time, never while a file is read or a sink called.
#include "core/thread_names.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {
namespace {

// Gives wall-clock seconds from the shared clock, the scale in which next_retry_at is set and
// compared.
int64_t unix_seconds(const SdkShared& shared) {
  return std::chrono::duration_cast<std::chrono::seconds>(shared.clk().wall_now().time_since_epoch()).count();
}

// Applies `change` to the entry of `report_id` and saves the queue, under the queue lock.
template <class Change>
void transition(SdkShared& shared, const std::string& report_id, Change change) {
  auto guard = shared.queue_mu.lock();
  if (!guard) return;
  // An id that is no longer in the queue makes the change a no-op, yet the queue is still saved.
  if (auto* e = shared.queue.find_mut(report_id)) change(*e);
  if (!shared.queue.save(shared.root)) set_last_error(*shared.stats, "queue_save_failed");
}

// Returns a snapshot that can be read after the lock is released. It doesn't follow later
// transitions, so a caller that needs the new state must copy again.
std::optional<store::QueueEntry> copy_entry(SdkShared& shared, const std::string& report_id) {
  auto guard = shared.queue_mu.lock();
  if (!guard) return std::nullopt;
  if (auto* e = shared.queue.find_mut(report_id)) return *e;
  return std::nullopt;
}

// Sets both states, so the upload half stops as well: deliver_one goes no further than the state
// check for an entry whose cos_state is failed.
void fail_report(SdkShared& shared, const std::string& report_id, const std::string& reason) {
  const std::string code = safe_error_code(reason);
  transition(shared, report_id, [&](store::QueueEntry& e) {
    e.local_state = "failed";
    e.cos_state = "failed";
    e.last_error = code;
  });
  set_last_error(*shared.stats, reason);
}

uint64_t pending_uploads(SdkShared& shared) {
  auto guard = shared.queue_mu.lock();
  if (!guard) return 0;
  uint64_t n = 0;
  for (const auto& e : shared.queue.reports)
    n += e.cos_state == "pending" || e.cos_state == "retry_pending" || e.cos_state == "blocked";
  return n;
}

void deliver_one(SdkShared& shared, const std::string& report_id) {
  auto entry = copy_entry(shared, report_id);
  if (!entry) return;
  const auto dir = shared.root / "reports" / report_id;
  const auto manifest = store::read_json(dir / "manifest.json");
  if (!manifest) return fail_report(shared, report_id, "manifest_missing");
  // Ties the directory to the queue entry before anything is exported: a manifest from another
  // session or with another trigger fails the report.
  if (!core::json::text_is(core::json::member(*manifest, "session_id"), entry->session_id) ||
      !core::json::text_is(core::json::member(*manifest, "trigger"), entry->trigger))
    return fail_report(shared, report_id, "queue_manifest_identity_mismatch");

  // A confirmed local export is not repeated when the same report comes back for an upload retry.
  if (entry->local_state != "confirmed") {
    auto verified = verify_report(shared, dir, *manifest);
    if (auto* error = std::get_if<DeliveryError>(&verified)) return fail_report(shared, report_id, error->reason);
    auto delivered = shared.local_sink->deliver(std::get<VerifiedReport>(verified));
    if (auto* receipt = std::get_if<DeliveryReceipt>(&delivered)) {
      shared.stats->local_exports.fetch_add(1);
      transition(shared, report_id, [&](store::QueueEntry& e) {
        e.local_state = "confirmed";
        e.local_file = receipt->object_prefix;
      });
    } else {
      // Only local_state changes here. cos_state stays as it was, so a failed local export doesn't
      // keep the report from being uploaded below.
      const std::string code = safe_error_code(std::get<DeliveryError>(delivered).reason);
      transition(shared, report_id, [&](store::QueueEntry& e) {
        e.local_state = "failed";
        e.last_error = code;
      });
    }
  }

  if (!shared.auto_report) return;
  if (!shared.remote_sink)
    return transition(shared, report_id, [](store::QueueEntry& e) { e.cos_state = "disabled"; });
  // The transitions above changed the entry in the queue, not this copy, so it is read afresh
  // before the upload decision.
  entry = copy_entry(shared, report_id);
  if (!entry) return;
  if (entry->cos_state == "failed" || entry->cos_state == "disabled" || entry->cos_state == "confirmed" ||
      entry->next_retry_at > unix_seconds(shared))
    return;

  const auto availability = shared.remote_sink->availability();
  if (std::holds_alternative<SinkDisabled>(availability))
    return transition(shared, report_id, [](store::QueueEntry& e) { e.cos_state = "disabled"; });
  if (const auto* blocked = std::get_if<SinkBlocked>(&availability)) {
    // Taken from the copy made before the transition, so the event is recorded on entering the
    // blocked state and not again on each retry that finds the sink still blocked.
    const bool was_blocked = entry->cos_state == "blocked";
    // Being blocked uses up no attempt: the wait comes from the unchanged count, which is 10
    // seconds for an entry with no failed upload yet.
    const int64_t retry = unix_seconds(shared) + static_cast<int64_t>(backoff_seconds(entry->attempts));
    const std::string code = safe_error_code(blocked->reason);
    transition(shared, report_id, [&](store::QueueEntry& e) {
      e.cos_state = "blocked";
      e.last_error = code;
      e.next_retry_at = retry;
    });
    if (!was_blocked)
      record_internal(shared, EventInput::make("info", "sdk", "upload_skipped")
                                  .fields(Json{{"trigger", entry->trigger},
                                               {"reason_code", blocked->reason},
                                               {"queue_pending", pending_uploads(shared)}}));
    return;
  }
  if (entry->attempts > 7)
    return transition(shared, report_id, [](store::QueueEntry& e) { e.cos_state = "failed"; });

  // The files are checked again just before upload. When the local export was confirmed in an
  // earlier pass, the check above was skipped and this is the only one in this pass.
  auto verified = verify_report(shared, dir, *manifest);
  if (auto* error = std::get_if<DeliveryError>(&verified)) return fail_report(shared, report_id, error->reason);
  const VerifiedReport& report = std::get<VerifiedReport>(verified);
  auto delivered = shared.remote_sink->deliver(report);
  if (auto* error = std::get_if<DeliveryError>(&delivered)) {
    const uint32_t n = entry->attempts + 1;
    // The eighth failed attempt is the last, and a non-retryable error ends the upload at once.
    // Failures 1 to 7 are followed by waits of 10, 20, 40, 80, 160, 320 and 600 seconds.
    const bool final = n > 7 || !error->retryable;
    const int64_t now = unix_seconds(shared);
    const int64_t next = final ? 0 : now + static_cast<int64_t>(backoff_seconds(n));
    const std::string code = safe_error_code(error->reason);
    transition(shared, report_id, [&](store::QueueEntry& e) {
      e.attempts = n;
      e.cos_state = final ? "failed" : "retry_pending";
      e.last_error = code;
      e.next_retry_at = next;
    });
    if (final) shared.stats->reports_failed.fetch_add(1);
    record_internal(shared, EventInput::make("warn", "sdk", "upload_failed")
                                .fields(Json{{"report_id", report_id},
                                             {"trigger", entry->trigger},
                                             {"reason_code", error->reason},
                                             {"attempts", n},
                                             {"next_retry_s", next - now}}));
    return;
  }
  const auto& receipt = std::get<DeliveryReceipt>(delivered);
  if (receipt.audio_content_key && report.audio) {
    // Remembers the remote key under the audio's hash. The map has its own lock, taken while the
    // queue lock is not held, and is cut back to 4096 entries before it is saved.
    if (auto guard = shared.content_mu.lock(); guard) {
      shared.content[report.audio->sha256] = *receipt.audio_content_key;
      while (shared.content.size() > 4096) shared.content.erase(shared.content.begin());
      (void)store::save_content(shared.root, shared.content);
    }
  }
  // The same time goes into the manifest and the queue entry. The manifest is written first, so a
  // stop between the two leaves the entry unconfirmed.
  const std::string uploaded_at = receipt.uploaded_at.value_or(model::now_rfc3339());
  Json updated = *manifest;
  updated["uploaded_at"] = uploaded_at;
  if (updated["audio"].is_object()) updated["audio"]["uploaded"] = true;
  (void)store::write_json_atomic(dir / "manifest.json", updated);
  transition(shared, report_id, [&](store::QueueEntry& e) {
    e.cos_state = "confirmed";
    e.cos_prefix = receipt.object_prefix;
    e.uploaded_at = uploaded_at;
    e.last_error.reset();
  });
  shared.stats->reports_uploaded.fetch_add(1);
  // Success doesn't raise the stored count, so one is added for this attempt: a first-time success
  // reports 1.
  record_internal(shared, EventInput::make("info", "sdk", "upload_succeeded")
                              .fields(Json{{"report_id", report_id},
                                           {"trigger", entry->trigger},
                                           {"attempts", entry->attempts + 1},
                                           {"audio_uploaded", receipt.audio_content_key.has_value()}}));
}

}  // namespace

// Doubles from 10 seconds up to a ceiling of 600: 2 attempts give 20, 6 give 320, and 7 give 640,
// cut to 600. The shift is limited to 10, so a large count can't overflow it.
uint64_t backoff_seconds(uint32_t attempts) {
  if (attempts < 2) return 10;
  const uint64_t delay = 10ULL << std::min<uint32_t>(attempts - 1, 10);
  return std::min<uint64_t>(delay, 600);
}

// Collects ids under the lock and delivers after releasing it, because deliver_one takes the lock
// itself. An entry removed in between is skipped when its copy is not found.
void deliver_due_reports(SdkShared& shared) {
  std::vector<std::string> due;
  if (auto guard = shared.queue_mu.lock(); guard) {
    const int64_t now = unix_seconds(shared);
    for (const auto& e : shared.queue.reports)
      if (delivery_due(shared, e, now)) due.push_back(e.report_id);
  }
  for (const auto& id : due) deliver_one(shared, id);
}

// Holds its own shared_ptr, so the shared state outlives the thread's use of it. The session flag
// is read between passes, so a pass that has begun works through its whole list first.
void run_delivery(std::shared_ptr<SdkShared> shared) {
  core::set_current_thread_name("diagnostic-sdk-delivery");
  while (shared->session_active.load(std::memory_order_acquire)) {
    deliver_due_reports(*shared);
    shared->clk().sleep_for(std::chrono::seconds(2), &shared->delivery_wake);
  }
}

}  // namespace diagnostic_sdk
