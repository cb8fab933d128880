/*
 * Fills a service snapshot with the import queue and the sync preferences, read from the
 * management document. project_batch_status does its reading inside one peek, so batches,
 * preferences and trusted device stem from the same state of the document. Batches and their items
 * pass through fixed member lists, and the device's stored record is laid over the defaults. When
 * the peek gives nothing, the snapshot goes back as it came.
 */
#include "external_recorder/batches/batch_projection.h"

#include "external_recorder/sync/device_preferences.h"

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

namespace {

// What is not listed here, such as a batch's `library`, `destination` or `connection_session`,
// does not reach the page through this projection; a stored member the page comes to need must be
// added.
constexpr const char* kProjectedBatchMembers[] = {"id", "status", "error", "automatic", "transport", "created_at",
                                                   "device_id", "device_name", "paused_for_manual", "paused_for_fence",
                                                   "manual_recovery_required", "manual_continue", "cleanup_enabled"};
constexpr const char* kProjectedItemMembers[] = {"id", "memo_id", "download_status", "download_error", "received_bytes",
                                                  "total_bytes", "import_status", "import_error", "transcription_status",
                                                  "transcription_error", "cleanup_status", "cleanup_error"};

// The file is cut down to name, size and duration; its directory is not passed on.
Value projected_item(const Value& item) {
  Value out = Value::object();
  for (const char* member : kProjectedItemMembers) out[member] = json::member(item, member);
  const Value& file = json::member(item, "file");
  out["file"] = Value{{"name", json::member(file, "name")},
                      {"size_bytes", json::member(file, "size_bytes")},
                      {"duration_sec", json::member(file, "duration_sec")}};
  return out;
}

Value projected_batch(const Value& batch) {
  Value out = Value::object();
  for (const char* member : kProjectedBatchMembers) out[member] = json::member(batch, member);
  Value items = Value::array();
  if (const Value& stored = json::member(batch, "items"); stored.is_array())
    for (const Value& item : stored) items.push_back(projected_item(item));
  out["items"] = std::move(items);
  return out;
}

}  // namespace

// With 60 stored batches, all objects, the walk starts at the last one and ends once 50 are taken,
// so the first ten are left out. Entries that are not objects are passed over without using up the
// limit.
Value project_batch_status(ManagementDocument& document, Value snapshot) {
  const auto live_device = json::as_string(json::member(json::member(snapshot, "device"), "id"));
  auto projected = document.peek([&](const Value& d) {
    Value batches = Value::array();
    const Value& stored = json::member(d, "batches");
    if (stored.is_array())
      for (auto it = stored.rbegin(); it != stored.rend() && batches.size() < kProjectedBatches; ++it)
        if (it->is_object()) batches.push_back(projected_batch(*it));
    // The preferences of the live device, else of the confirmed one.
    std::string device = live_device ? std::string(*live_device) : std::string();
    if (device.empty())
      if (auto trusted = json::as_string(json::member(json::member(d, "trusted_device"), "id"))) device = std::string(*trusted);
    const Value& record = json::member(json::member(d, "devices"), device);
    // Defaults come first and the stored record goes over them, so a record that lacks a member
    // still gives a full set. With no device known the defaults stand alone.
    Value preferences = sync::default_device_sync_record(json::member_text(json::member(d, "preferences"), "target_folder_id"));
    if (!device.empty() && record.is_object())
      for (const auto& [key, value] : record.items()) preferences[key] = value;
    // Erased after the overlay, since the stored record may bring in these per-recording maps.
    preferences.erase("excluded");
    preferences.erase("canceled");
    preferences["delete_after_import_supported"] = true;
    return Value{{"batches", std::move(batches)},
                 {"preferences", std::move(preferences)},
                 {"trusted_device", json::member(d, "trusted_device")}};
  });
  if (!projected) return snapshot;
  snapshot["batches"] = std::move((*projected)["batches"]);
  snapshot["preferences"] = std::move((*projected)["preferences"]);
  snapshot["trusted_device"] = std::move((*projected)["trusted_device"]);
  return snapshot;
}

}  // namespace external_recorder::batches
