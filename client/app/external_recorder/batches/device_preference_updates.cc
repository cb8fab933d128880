// The user's sync choices for the current recorder: one update of its stored record.
#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/sync_boundary.h"

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

core::Status update_device_preferences(ManagementDocument& document, const Value& body, const core::Clock& clock) {
  if (!body.is_object()) return core::fail(kInvalidPreferenceText);
  const std::string device_id = TRY(sync::trusted_device_id(document));
  for (const char* member : {"auto_sync", "auto_transcribe", "auto_summarize", "auto_reconstruct", "delete_after_import"})
    if (body.contains(member) && !body.at(member).is_boolean()) return core::fail(kInvalidPreferenceText);
  if (body.contains("target_folder_id") && !body.at("target_folder_id").is_string())
    return core::fail(kInvalidPreferenceText);
  const Value stored = sync::device_cleanup_setting(document, device_id, clock);
  const bool deletion_on = json::is_true(json::member(body, "delete_after_import"));
  if (deletion_on && !json::is_true(json::member(stored, "delete_after_import")) &&
      !json::is_true(json::member(body, "acknowledge_other_clients")))
    return core::fail(kAcknowledgeOtherClientsText);
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value& devices = d["devices"];
    if (!devices.is_object()) devices = Value::object();
    const Value existing = json::member(devices, device_id);
    // A record built from the defaults has made no summary choice yet.
    Value record = existing.is_object() ? existing : sync::default_device_sync_record();
    if (!existing.is_object()) record.erase("auto_summarize");
    sync::ensure_boundary_policy(record, false, clock);
    if (const Value& wanted = json::member(body, "auto_sync"); wanted.is_boolean())
      sync::set_auto_sync(record, wanted.get<bool>(), sync::now_millis(clock));
    for (const char* member : {"auto_transcribe", "auto_summarize", "auto_reconstruct", "delete_after_import"})
      if (const Value& wanted = json::member(body, member); wanted.is_boolean()) record[member] = wanted;
    if (const Value& folder = json::member(body, "target_folder_id"); folder.is_string()) record["target_folder_id"] = folder;
    devices[device_id] = std::move(record);
    return Value();
  }));
  return {};
}

}  // namespace external_recorder::batches
