/*
 * Records the progress of a batch item through download, import and cleanup. Each step hands a
 * small change to the document's update_item, which stores the document, and then reads the item
 * back to send it to the journal. A step whose update fails returns that error and journals
 * nothing. The statuses written here are also what the next start reads: "running" downloads and
 * imports go back to "pending", and "imported" items are migrated to history records.
 */
#include "external_recorder/batches/item_updates.h"

#include <functional>
#include <utility>

#include "core/time.h"

namespace external_recorder::batches {

using core::json::Value;

// Searches the cached document under its lock, then calls the service once the read has returned
// and the lock is free. The pair holds copies, so it outlives the lock.
void journal_stored_item(ManagementDocument& document, std::string_view batch_id, std::string_view item_id) {
  // Only the item and the session are copied out: a batch may hold ten thousand items.
  auto stored = document.read([&](const Value& d) -> std::optional<std::pair<Value, Value>> {
    const Value& batches = core::json::member(d, "batches");
    if (!batches.is_array()) return std::nullopt;
    for (const Value& batch : batches) {
      if (!core::json::text_is(core::json::member(batch, "id"), batch_id)) continue;
      const Value& items = core::json::member(batch, "items");
      if (!items.is_array()) return std::nullopt;
      for (const Value& item : items)
        if (core::json::text_is(core::json::member(item, "id"), item_id))
          return std::make_pair(core::json::member(batch, "connection_session"), item);
      // The search ends at the first batch with this id even when the item is not in it, matching
      // how update_item picks its target. Going on to a later batch with the same id could journal
      // an item that the step did not change.
      return std::nullopt;
    }
    return std::nullopt;
  });
  if (stored) document.service()->journal_batch_item(std::string(batch_id), stored->first, stored->second);
}

namespace {

// The journal call cannot move into `change`: that runs while the document lock is held, and the
// journal reads the document through the same lock, which is not re-entrant.
core::Status apply_item_step(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                  const std::function<void(Value& item)>& change) {
  TRY(document.update_item(batch_id, item_id, change));
  journal_stored_item(document, batch_id, item_id);
  return {};
}

}  // namespace

core::Status record_reused_copy(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                                Value copy) {
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    // Refers into `copy`, so both counts have to be assigned before `copy` is moved into the item
    // at the end. The size is the original's, not that of a converted copy.
    const Value& size = core::json::member(core::json::member(copy, "source_copy"), "size_bytes");
    item["reused_source"] = true;
    item["download_status"] = "saved";
    item["path"] = core::json::member(copy, "path");
    item["received_bytes"] = size;
    item["total_bytes"] = size;
    item["copy"] = std::move(copy);
  });
}

core::Status mark_item_download_running(ManagementDocument& document, std::string_view batch_id,
                                        std::string_view item_id) {
  return apply_item_step(document, batch_id, item_id, [](Value& item) { item["download_status"] = "running"; });
}

core::Status mark_item_download_failed(ManagementDocument& document, std::string_view batch_id,
                                       std::string_view item_id, bool retryable, std::string_view error) {
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    // A retryable failure puts the item back to "pending", so it still counts as work to do; the
    // error text is kept in both cases.
    item["download_status"] = retryable ? "pending" : "failed";
    item["download_error"] = std::string(error);
  });
}

core::Status mark_item_import_running(ManagementDocument& document, std::string_view batch_id,
                                      std::string_view item_id) {
  return apply_item_step(document, batch_id, item_id, [](Value& item) { item["import_status"] = "running"; });
}

core::Status record_item_imported(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                                  const Value& memo) {
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    item["import_status"] = "imported";
    // Clears the text an earlier failed import may have left.
    item["import_error"] = nullptr;
    item["memo_id"] = core::json::member(memo, "id");
    item["import_created"] = core::json::member(memo, "_recorder_import_created");
  });
}

core::Status mark_item_import_failed(ManagementDocument& document, std::string_view batch_id,
                                     std::string_view item_id, const CancelFlag& cancel, std::string_view error) {
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    // Read inside the change, so a cancel that arrives while this call waits for the document lock
    // still gives "pending". A null flag counts as not cancelled and gives "failed".
    const bool cancelled = cancel && cancel->load(std::memory_order_acquire) != 0;
    item["import_status"] = cancelled ? "pending" : "failed";
    item["import_error"] = std::string(error);
  });
}

core::Status mark_item_cleanup_not_attempted(ManagementDocument& document, std::string_view batch_id,
                                             std::string_view item_id, std::string_view error) {
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    item["cleanup_status"] = "not_attempted";
    item["cleanup_error"] = std::string(error);
  });
}

core::Status begin_item_cleanup(ManagementDocument& document, std::string_view batch_id, std::string_view item_id,
                                std::string_view session) {
  // Taken before the update, so the stored time does not include any wait for the load or the
  // locks.
  const std::string now = core::now_rfc3339();
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    // Stays until record_item_cleanup_result overwrites it. The normalisation at load resets
    // running downloads and imports but leaves this status as it is, so the uncertainty survives a
    // restart.
    item["cleanup_status"] = "unknown";
    item["cleanup_attempted_at"] = now;
    item["cleanup_session"] = std::string(session);
  });
}

core::Status record_item_cleanup_result(ManagementDocument& document, std::string_view batch_id,
                                        std::string_view item_id, std::string_view status,
                                        std::optional<std::string_view> error) {
  return apply_item_step(document, batch_id, item_id, [&](Value& item) {
    item["cleanup_status"] = std::string(status);
    // Without an error the member is set to null, which removes the text of an earlier attempt.
    item["cleanup_error"] = error ? Value(std::string(*error)) : Value(nullptr);
  });
}

}  // namespace external_recorder::batches
