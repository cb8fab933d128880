/*
 * Takes one batch or all of them out of the stored transfer queue and leaves behind what later
 * syncs need. The request is checked and the selection made on a copy of the stored batches.
 * Manual results are then linked through the workspace writer, a single document update drops the
 * batches and records canceled items under their device, and the live state is published last. A
 * failure at any of the earlier steps returns before the next one, so nothing is published for a
 * removal that was not stored.
 */
#include "external_recorder/sync/transfer_removal.h"

#include <optional>
#include <string>
#include <vector>

#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/batches/batch_records.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/manual_results.h"
#include "external_recorder/sync/sync_boundary.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

namespace {

// With no batch id every batch is selected. The same test serves the copy read first and the
// document inside the update, so both passes choose by one rule.
bool removal_selects(const Value& batch, const std::optional<std::string>& batch_id) {
  return !batch_id || json::text_is(json::member(batch, "id"), *batch_id);
}

}  // namespace

core::Status remove_transfers(batches::ManagementDocument& document, const Value& request, const core::Clock& clock) {
  const bool all = json::is_true(json::member(request, "all"));
  std::optional<std::string> batch_id;
  // When `all` is true, a batch_id in the request is ignored.
  if (!all) {
    const auto text = json::as_string(json::member(request, "batch_id"));
    if (!text || text->empty()) return core::fail("Missing batch_id");
    batch_id = std::string(*text);
  }
  const Value stored = document.read([](const Value& d) { return json::member(d, "batches"); });
  const Value live = document.service()->live_state_copy();
  Value selected = Value::array();
  if (stored.is_array())
    for (const Value& batch : stored)
      if (removal_selects(batch, batch_id)) selected.push_back(batch);
  // Only a named batch has to exist; clearing an already empty queue goes on and succeeds.
  if (batch_id && selected.empty()) return core::fail(batches::kBatchNotFoundText);

  // The batch of the running transfer keeps its name in the live state's job.
  std::optional<std::string> active_batch;
  // The running job is matched by item id, so the batch is found by searching the items of the
  // selected batches. This must happen before the update, which drops those items from the
  // document.
  const Value& job_id = json::member(json::member(live, "job"), "id");
  if (job_id.is_string())
    for (const Value& batch : selected) {
      const Value& items = json::member(batch, "items");
      bool holds = false;
      if (items.is_array())
        for (const Value& item : items) holds = holds || json::member(item, "id") == job_id;
      if (holds) {
        if (auto id = json::as_string(json::member(batch, "id"))) active_batch = std::string(*id);
        break;
      }
    }

  if (workspace_database::WorkspaceWriter* writer = document.writer()) {
    // The guard lives only in this block, so the writer lock is released before the document
    // update begins.
    auto guard = TRY(workspace_database::lock_writer_checked(*writer));
    TRY(link_manual_results(guard.connection(), selected));
  }

  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value& devices = d["devices"];
    if (!devices.is_object()) devices = Value::object();
    // Batches are moved here unless selected: with b1, b2 and b3 stored and b2 requested, it ends
    // as b1, b3. A selected batch is dropped simply by not being added, so each `continue` below
    // still removes it.
    Value kept = Value::array();
    Value& batches_now = d["batches"];
    if (batches_now.is_array())
      for (Value& batch : batches_now) {
        if (!removal_selects(batch, batch_id)) {
          kept.push_back(std::move(batch));
          continue;
        }
        const auto device_id = json::as_string(json::member(batch, "device_id"));
        // Manual batches, and automatic ones without a device id, go without canceled entries,
        // since those are filed by device.
        if (!json::is_true(json::member(batch, "automatic")) || !device_id || device_id->empty()) continue;
        std::vector<Value> entries = batches::cancelled_item_records(json::member(batch, "items"), clock);
        if (entries.empty()) continue;
        const std::string device(*device_id);
        const Value& existing = json::member(devices, device);
        // A copy, changed on the side and written back to `devices` once it is complete.
        Value record = existing;
        if (!record.is_object()) {
          // Built from the defaults: no automatic-summary choice was made.
          record = default_device_sync_record();
          record.erase("auto_summarize");
        }
        ensure_boundary_policy(record, false, clock);
        // Entries from earlier removals stay; an entry with the same identity is replaced.
        Value& canceled = record["canceled"];
        if (!canceled.is_object()) canceled = Value::object();
        for (Value& entry : entries) {
          // Copied out before the entry is moved, because the identity is also the key.
          const std::string identity = entry["identity"].get<std::string>();
          canceled[identity] = std::move(entry);
        }
        devices[device] = std::move(record);
      }
    batches_now = std::move(kept);
    return Value();
  }));

  document.service()->update_and_publish([&](Value& state) {
    if (active_batch) state["job"]["batch_id"] = *active_batch;
    state["sync_activity"] = sync_activity_value("idle", all ? kQueueCleanedText : kTransferRemovedText, clock);
  });
  return {};
}

}  // namespace external_recorder::sync
