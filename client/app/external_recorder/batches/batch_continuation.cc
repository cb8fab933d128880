// Continuation of a stored batch: a stopped one runs again on the current session of its own
// recorder (or without it when every file is already saved), and a retry also puts its failed
// stages back to pending. Serialised with batch creation by the batch start lock; the claimed
// slot passes to the new worker.
#include <array>
#include <utility>

#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/batches/batch_creation.h"
#include "external_recorder/sync/manual_priority.h"
#include "storage/sqlite.h"
#include "version_access/version_access.h"
#include "workspace_database/memo_store.h"

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

namespace {

constexpr std::array<std::pair<const char*, const char*>, 4> kRetriedStages{{
    {"download_status", "download_error"},
    {"import_status", "import_error"},
    {"transcription_status", "transcription_error"},
    {"summary_status", "summary_error"},
}};

// Failed stages go back to pending with their errors cleared; everything else an item holds (the
// copy already saved of a failed import, the bytes a failed download had received) stays.
void reset_failed_items(Value& batch) {
  auto items = batch.find("items");
  if (items == batch.end() || !items->is_array()) return;
  for (Value& item : *items) {
    if (!item.is_object()) continue;
    for (const auto& [status, error] : kRetriedStages) {
      if (!json::text_is(json::member(item, status), "failed")) continue;
      item[status] = "pending";
      item[error] = nullptr;
    }
  }
}

// The first batch of the recorder view with that id.
const Value* view_batch(const Value& snapshot, std::string_view batch_id) {
  const Value& list = json::member(snapshot, "batches");
  if (!list.is_array()) return nullptr;
  for (const Value& batch : list)
    if (json::text_is(json::member(batch, "id"), batch_id)) return &batch;
  return nullptr;
}

// The stored batch with that id is replaced whole. One canceled since the view was taken stays
// canceled: storing over it would undo the user's cancel.
core::Status replace_batch(ManagementDocument& document, const Value& replacement, std::string_view batch_id) {
  auto stored = document.update([&](Value& d) -> core::Result<Value> {
    auto batches = d.find("batches");
    if (batches == d.end() || !batches->is_array()) return core::fail(kBatchNotFoundText);
    for (Value& batch : *batches) {
      if (!json::text_is(json::member(batch, "id"), batch_id)) continue;
      if (json::text_is(json::member(batch, "status"), "canceled")) return core::fail(kBatchCanceledText);
      batch = replacement;
      return Value();
    }
    return core::fail(kBatchNotFoundText);
  });
  if (!stored) return std::unexpected(stored.error());
  return {};
}

// Every item already saved on the computer (none at all counts): the recorder is not needed.
bool every_item_saved(const Value& batch) {
  const Value& items = json::member(batch, "items");
  if (!items.is_array()) return true;
  for (const Value& item : items)
    if (!json::text_is(json::member(item, "download_status"), "saved")) return false;
  return true;
}

// The batch's memos whose recorder-side processing failed are asked for again. A memo that does
// not load is left alone; a write error stops here, with the memos before it written.
core::Status reset_failed_memo_stages(workspace_database::WorkspaceWriter* writer, const Value& batch) {
  const Value& items = json::member(batch, "items");
  if (!items.is_array() || items.empty()) return {};
  if (!writer) return core::fail(kQueueUnreadableText);
  auto guard = TRY(workspace_database::lock_writer_checked(*writer));
  for (const Value& item : items) {
    const auto memo_id = json::as_string(json::member(item, "memo_id"));
    if (!memo_id) continue;
    auto found = storage::load_memo(guard.connection(), *memo_id);
    if (!found || !*found) continue;
    Value& memo = **found;
    bool changed = false;
    for (const char* state : {"recorder_transcription_state", "recorder_summary_state"}) {
      if (!json::text_is(json::member(memo, state), "failed")) continue;
      memo[state] = "pending";
      changed = true;
    }
    if (changed) TRY(storage::save_memo(guard.connection(), memo));
  }
  return {};
}

}  // namespace

core::Status BatchQueue::continue_batch(const Value& body, bool retry, bool automatic) {
  auto access = TRY(version_access::acquire_version_access(true));
  std::lock_guard start(start_mu_);
  RecorderService& service = *document_.service();
  if (auto owner = service.priority_owner_snapshot(); owner && owner->kind == PriorityOwnerKind::QueueCleanup)
    return core::fail(kQueueCleanupText);
  const auto batch_id_view = json::as_string(json::member(body, "batch_id"));
  if (!batch_id_view || batch_id_view->empty()) return core::fail("Missing batch_id");
  const std::string batch_id(*batch_id_view);
  // The batch as the recorder view shows it: each imported item with its recording's steps.
  const Value snapshot = service.state_snapshot();
  const Value* viewed = view_batch(snapshot, batch_id);
  if (!viewed) return core::fail(kBatchNotFoundText);
  if (json::text_is(json::member(*viewed, "status"), "canceled")) return core::fail(kBatchCanceledText);
  if (ports_.check_target_folder) TRY(ports_.check_target_folder(json::member_text(*viewed, "folder_id")));
  if (!ports_.spawn_worker) return core::fail(kImportsNotWiredText);

  const Value& session = json::member(snapshot, "session_id");
  std::string session_id = session.is_string() ? session.get<std::string>() : std::string();
  if (!every_item_saved(*viewed)) {
    if (!json::text_is(json::member(snapshot, "phase"), "ready") || json::member(snapshot, "recording") != Value(false) ||
        !json::strict_equal(json::member(json::member(snapshot, "device"), "id"), json::member(*viewed, "device_id")))
      return core::fail(kSameRecorderText);
    // Absent on both sides counts as the same session.
    if (json::member(body, "session_id") != session) return core::fail(kConnectionChangedText);
    if (!session.is_string()) return core::fail("Missing session_id");
  }
  if (service.has_priority_owner()) return core::fail(kOwnedElsewhereText);

  ClaimedOperation claimed = TRY(service.begin_operation());
  if (retry) TRY(reset_failed_memo_stages(document_.writer(), *viewed));
  Value batch = *viewed;
  batch["status"] = "running";
  batch["error"] = nullptr;
  batch["paused_for_manual"] = false;
  batch["paused_for_fence"] = false;
  batch["manual_recovery_required"] = false;
  // Originals of a continued batch are never deleted after import: what was checked before
  // the stop may no longer hold.
  batch["cleanup_recovery_blocked"] = true;
  // The user's continuation takes the batch out of automatic sync's hands.
  if (!automatic) batch["manual_continue"] = true;
  if (retry) reset_failed_items(batch);
  // A user's continue holds priority for the whole run; the run ends it.
  std::optional<std::string> owner_id;
  if (!automatic) owner_id = TRY(service.lock_priority_owner(PriorityOwnerKind::ManualBatch)).owner_id;
  batch["manual_owner"] = owner_id ? Value(*owner_id) : Value(nullptr);
  if (auto stored = replace_batch(document_, batch, batch_id); !stored) {
    if (owner_id) (void)sync::journal_manual_owner(service, *owner_id);
    return stored;
  }

  {
    std::lock_guard lock(worker_.mu);
    worker_.active_marker = batch_id;
  }
  worker_.active.store(true, std::memory_order_release);
  service.batch_active_flag().store(true, std::memory_order_release);
  ports_.spawn_worker(batch_id, session_id, std::move(claimed));
  return {};
}

}  // namespace external_recorder::batches
