/*
 * Edits stored batches and device records inside update callbacks of the management document.
 * Cancelling first asks a running operation to stop, then records the unfinished items under the
 * device and marks the batch canceled. Excluding reads the trusted device's exclusions first and
 * applies them to the items of automatic batches in a second step. Both paths that write a device
 * record share one rule for its automatic-summary setting.
 */
#include "external_recorder/batches/batch_cancellation.h"

#include <vector>

#include "external_recorder/batches/batch_records.h"
#include "external_recorder/sync/device_preferences.h"

namespace external_recorder::batches {

using core::json::Value;

namespace {

// Replaces a missing or malformed devices member with an empty object, so callers can index the
// result directly.
Value& devices_of(Value& document) {
  Value& devices = document["devices"];
  if (!devices.is_object()) devices = Value::object();
  return devices;
}

// `stored` is the device's stored record (null when none).
void apply_choice(Value& record, const Value& stored, AutoSummarizeChoice choice) {
  if (!record.is_object()) record = Value::object();
  switch (choice) {
    case AutoSummarizeChoice::Off: record["auto_summarize"] = false; break;
    case AutoSummarizeChoice::On: record["auto_summarize"] = true; break;
    // Keep takes the value from the stored record, not from the incoming one. If the stored value
    // is not a boolean the member is erased, so an unmade choice stays distinguishable from false.
    case AutoSummarizeChoice::Keep: {
      const Value& kept = core::json::member(stored, "auto_summarize");
      if (kept.is_boolean())
        record["auto_summarize"] = kept;
      else
        record.erase("auto_summarize");
      break;
    }
  }
}

// Returns a pointer into the document, so it is valid only inside the update that supplied the
// document.
Value* first_batch(Value& document, std::string_view batch_id) {
  auto batches = document.find("batches");
  if (batches == document.end() || !batches->is_array()) return nullptr;
  for (Value& batch : *batches)
    if (core::json::text_is(core::json::member(batch, "id"), batch_id)) return &batch;
  return nullptr;
}

}  // namespace

core::Status cancel_batch(ManagementDocument& document, const Value& request, const core::Clock& clock) {
  const auto batch_id = core::json::as_string(core::json::member(request, "batch_id"));
  if (!batch_id || batch_id->empty()) return core::fail("Missing batch_id");
  const std::string id(*batch_id);
  auto batch = find_batch(document, id);
  if (!batch) return core::fail(kBatchNotFoundText);
  if (core::json::text_is(core::json::member(*batch, "status"), "running"))
    document.service()->request_operation_cancel();
  const bool automatic = core::json::is_true(core::json::member(*batch, "automatic"));
  const std::string device_id = core::json::member_text(*batch, "device_id");
  std::vector<Value> entries;
  // Only automatic batches leave canceled entries behind; a manual batch just changes its status.
  if (automatic) entries = cancelled_item_records(core::json::member(*batch, "items"), clock);

  TRY(document.update([&](Value& d) -> core::Result<Value> {
    // The device record is touched only when there is something to remember, so a cancel without
    // entries creates no record.
    if (!device_id.empty() && !entries.empty()) {
      Value& devices = devices_of(d);
      const Value stored = core::json::member(devices, device_id);
      // A record built from the defaults loses their `auto_summarize`: no choice was made.
      Value record = stored.is_object() ? stored : sync::default_device_sync_record();
      // Passing null for a device without a stored record makes Keep erase the default setting.
      apply_choice(record, stored.is_object() ? stored : Value(), AutoSummarizeChoice::Keep);
      sync::ensure_boundary_policy(record, false, clock);
      Value& canceled = record["canceled"];
      if (!canceled.is_object()) canceled = Value::object();
      for (Value& entry : entries) {
        // The identity is copied out before the entry that holds it is moved into the map under
        // that key.
        const std::string identity = entry["identity"].get<std::string>();
        canceled[identity] = std::move(entry);
      }
      devices[device_id] = std::move(record);
    }
    // The batch is looked up again because the earlier result was obtained outside this update. If
    // it is gone by now, the device entries are still written.
    if (Value* target = first_batch(d, id)) {
      (*target)["status"] = "canceled";
      (*target)["error"] = nullptr;
      (*target)["paused_for_manual"] = false;
      (*target)["paused_for_fence"] = false;
    }
    return Value();
  }));
  if (automatic) document.service()->publish_sync_activity("canceled", kAutomaticCanceledMessage);
  return {};
}

core::Status exclude_items(ManagementDocument& document) {
  // Null means that no recorder is confirmed, while an empty object means that nothing is
  // excluded. The two must stay apart because the first is an error and the second a success.
  const Value excluded = document.read([](const Value& d) -> Value {
    auto trusted = core::json::as_string(core::json::member(core::json::member(d, "trusted_device"), "id"));
    if (!trusted || trusted->empty()) return Value();
    const Value& map =
        core::json::member(core::json::member(core::json::member(d, "devices"), *trusted), "excluded");
    return map.is_object() ? map : Value::object();
  });
  // Tested before the emptiness check, since a null value also counts as empty and would otherwise
  // end as success.
  if (excluded.is_null()) return core::fail(kConfirmRecorderText);
  if (excluded.empty()) return {};
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    auto batches = d.find("batches");
    if (batches == d.end() || !batches->is_array()) return Value();
    for (Value& batch : *batches) {
      if (!core::json::is_true(core::json::member(batch, "automatic"))) continue;
      auto items = batch.find("items");
      if (items == batch.end() || !items->is_array()) continue;
      for (Value& item : *items) {
        // Imported items keep their statuses, as their recordings are already in the workspace.
        if (!item.is_object() || core::json::text_is(core::json::member(item, "import_status"), "imported")) continue;
        auto identity = core::json::as_string(core::json::member(item, "identity"));
        // An exclusion counts only when its entry is an object; an item without a text identity
        // cannot match and is left as it is.
        if (!identity || !core::json::member(excluded, *identity).is_object()) continue;
        for (const char* member : {"download_status", "import_status", "transcription_status"}) item[member] = "skipped";
      }
    }
    return Value();
  }));
  return {};
}

core::Status update_device_cleanup(ManagementDocument& document, std::string_view device_id, Value record,
                                   AutoSummarizeChoice choice) {
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value& devices = devices_of(d);
    const std::string key(device_id);
    // Must run before the assignment below, which overwrites the stored record that Keep reads.
    // With true stored and false in the incoming record, Keep stores true.
    apply_choice(record, core::json::member(devices, key), choice);
    devices[key] = std::move(record);
    return Value();
  }));
  return {};
}

}  // namespace external_recorder::batches
