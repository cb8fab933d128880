// Continuation of a stored batch: a paused one runs again on the current session of its own
// recorder, and a retry also puts its failed transfers and imports back to pending. Serialised
// with batch creation by the batch start lock; the claimed slot passes to the new worker.
#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/batches/batch_creation.h"
#include "version_access/version_access.h"

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

namespace {

bool continuation_finished(const Value& status) {
  return json::text_is(status, "completed") || json::text_is(status, "completed_with_errors");
}

// Failed steps go back to pending; the copy already saved of a failed import is kept.
void reset_failed_items(Value& batch) {
  auto items = batch.find("items");
  if (items == batch.end() || !items->is_array()) return;
  for (Value& item : *items) {
    if (!item.is_object()) continue;
    if (json::text_is(json::member(item, "download_status"), "failed")) {
      item["download_status"] = "pending";
      item["download_error"] = nullptr;
      item["received_bytes"] = 0;
    }
    if (json::text_is(json::member(item, "import_status"), "failed")) {
      item["import_status"] = "pending";
      item["import_error"] = nullptr;
    }
  }
}

}  // namespace

core::Status BatchQueue::continue_batch(const Value& body, bool retry, bool system_restore) {
  const auto batch_id_view = json::as_string(json::member(body, "batch_id"));
  if (!batch_id_view || batch_id_view->empty()) return core::fail("Missing batch_id");
  const std::string batch_id(*batch_id_view);
  auto access = TRY(version_access::acquire_version_access(true));
  std::lock_guard start(start_mu_);
  RecorderService& service = *document_.service();
  if (service.management_error()) return core::fail(kQueueUnreadableText);
  if (auto owner = service.priority_owner_snapshot()) {
    if (owner->kind == PriorityOwnerKind::QueueCleanup) return core::fail(kQueueCleanupText);
    return core::fail(kOwnedElsewhereText);
  }
  const auto stored = find_batch(document_, batch_id);
  if (!stored) return core::fail(kBatchNotFoundText);
  const Value& status = json::member(*stored, "status");
  if (json::text_is(status, "canceled")) return core::fail(kBatchCanceledText);
  // Nothing is left to do for a finished batch unless its failures are retried.
  if (continuation_finished(status) && !retry) return {};
  {
    std::lock_guard lock(worker_.mu);
    if (json::text_is(status, "running") && worker_.active.load(std::memory_order_acquire) &&
        worker_.active_marker == batch_id)
      return {};
  }
  if (!ports_.spawn_worker) return core::fail(kImportsNotWiredText);

  const Value live = service.live_state_copy();
  const Value& session = json::member(live, "session_id");
  if (!json::text_is(json::member(live, "phase"), "ready") || json::member(live, "recording") != Value(false) ||
      !session.is_string() ||
      !json::strict_equal(json::member(json::member(live, "device"), "id"), json::member(*stored, "device_id")))
    return core::fail(kSameRecorderText);
  if (const Value& seen = json::member(body, "session_id"); seen.is_string() && seen != session)
    return core::fail(kConnectionChangedText);
  const std::string session_id = session.get<std::string>();

  ClaimedOperation claimed = TRY(service.begin_operation());
  TRY(document_.update([&](Value& d) -> core::Result<Value> {
    auto batches = d.find("batches");
    if (batches == d.end() || !batches->is_array()) return core::fail(kBatchNotFoundText);
    for (Value& batch : *batches) {
      if (!json::text_is(json::member(batch, "id"), batch_id)) continue;
      if (json::text_is(json::member(batch, "status"), "canceled")) return core::fail(kBatchCanceledText);
      batch["status"] = "running";
      batch["error"] = nullptr;
      batch["paused_for_manual"] = false;
      batch["paused_for_fence"] = false;
      batch["manual_recovery_required"] = false;
      batch["connection_session"] = session_id;
      // The user's continuation takes the batch out of automatic sync's hands.
      if (!system_restore) batch["manual_continue"] = true;
      if (retry) reset_failed_items(batch);
      return Value();
    }
    return core::fail(kBatchNotFoundText);
  }));

  {
    std::lock_guard lock(worker_.mu);
    worker_.active_marker = batch_id;
  }
  worker_.active.store(true, std::memory_order_release);
  service.batch_active_flag().store(true, std::memory_order_release);
  service.journal_event("batch_continued", Value{{"batch_id", batch_id}, {"retry", retry}, {"restore", system_restore}});
  ports_.spawn_worker(batch_id, session_id, std::move(claimed));
  return {};
}

}  // namespace external_recorder::batches
