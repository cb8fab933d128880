/*
 * Supplies a recorder's sync settings and writes the two changes of the confirmed recorder into
 * the management document. The page readers and trusted_device_id take the live device's id first
 * and the confirmed one second. The settings readers copy the stored record, or the defaults when
 * there is none, and complete that copy with the boundary policy without storing it. trust_device
 * and forget_trusted_device change the device's record and `trusted_device` inside one document
 * update.
 */
#include "external_recorder/sync/device_preferences.h"

#include <chrono>

#include "core/uuid.h"

namespace external_recorder::sync {

using core::json::Value;

namespace {

int64_t wall_ms(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
}

// The reference points into `document`, so a caller reading under the document's lock has to copy
// the record before it returns.
const Value& device_record(const Value& document, std::string_view device_id) {
  return core::json::member(core::json::member(document, "devices"), device_id);
}

}  // namespace

Value default_device_sync_record(std::string target_folder_id) {
  return Value{{"target_folder_id", std::move(target_folder_id)},
               {"auto_sync", true},
               {"auto_transcribe", true},
               {"auto_summarize", false},
               {"auto_reconstruct", false},
               {"delete_after_import", false},
               {"connection_paused", false},
               {"excluded", Value::object()},
               {"canceled", Value::object()}};
}

void ensure_boundary_policy(Value& record, bool adopted, const core::Clock& clock) {
  // A record that is no object becomes the defaults, and both maps are objects afterwards, so
  // later code can index them.
  if (!record.is_object()) record = default_device_sync_record();
  for (const char* map : {"excluded", "canceled"})
    if (!core::json::member(record, map).is_object()) record[map] = Value::object();
  // Returning here keeps the boundary, generation and adopted mark of a record already on the
  // policy; a boundary moved to now would leave out the recordings made since the old one. For a
  // new policy, a wall clock at 1,700,000,000.5 s gives the boundary 1700000000500.
  if (core::json::text_is(core::json::member(record, "auto_sync_policy"), kBoundaryPolicy)) return;
  record["auto_sync_policy"] = kBoundaryPolicy;
  record["auto_sync_boundary_ms"] = wall_ms(clock);
  record["auto_sync_boundary_generation"] = core::new_uuid_v4();
  record["auto_sync_boundary_adopted"] = adopted;
}

namespace {

Value preferences_of_current_device(const Value& d, const Value& live) {
  std::optional<std::string> current;
  if (auto id = core::json::as_string(core::json::member(core::json::member(live, "device"), "id")))
    current = std::string(*id);
  else if (auto trusted = core::json::as_string(core::json::member(core::json::member(d, "trusted_device"), "id")))
    current = std::string(*trusted);
  // An id without a stored record gets the defaults, with the folder from the document-wide
  // preferences, rather than another device's record.
  if (current && device_record(d, *current).is_object()) return device_record(d, *current);
  return default_device_sync_record(core::json::member_text(core::json::member(d, "preferences"), "target_folder_id"));
}

Value preferences_page_view(Value view, const core::Clock& clock) {
  // `view` is a copy: a stored record without the policy shows a boundary of now and a new
  // generation at each call.
  ensure_boundary_policy(view, false, clock);
  view["delete_after_import_supported"] = true;
  return view;
}

}  // namespace

Value device_sync_preferences(batches::ManagementDocument& document, const core::Clock& clock) {
  // Document lock first, then the live-state lock (inside live_state_copy).
  return preferences_page_view(
      document.read([&](const Value& d) { return preferences_of_current_device(d, document.service()->live_state_copy()); }),
      clock);
}

Value device_sync_preferences(const Value& document, const Value& live, const core::Clock& clock) {
  return preferences_page_view(preferences_of_current_device(document, live), clock);
}

Value device_cleanup_setting(batches::ManagementDocument& document, std::string_view device_id,
                             const core::Clock& clock) {
  // Unlike the page readers, this looks up the given device alone, and its defaults carry no
  // target folder.
  Value record = document.read([&](const Value& d) {
    const Value& stored = device_record(d, device_id);
    return stored.is_object() ? stored : default_device_sync_record();
  });
  ensure_boundary_policy(record, false, clock);
  return record;
}

core::Result<std::string> trusted_device_id(batches::ManagementDocument& document) {
  const Value live = document.service()->live_state_copy();
  if (auto id = core::json::as_string(core::json::member(core::json::member(live, "device"), "id")))
    return std::string(*id);
  // The id is copied into an owned string while the document is being read, so it stays valid
  // afterwards.
  auto trusted = document.read([](const Value& d) -> std::optional<std::string> {
    auto id = core::json::as_string(core::json::member(core::json::member(d, "trusted_device"), "id"));
    return id ? std::optional<std::string>(std::string(*id)) : std::nullopt;
  });
  if (!trusted) return core::fail(kConfirmRecorderText);
  return *trusted;
}

std::set<std::string> known_device_ids(batches::ManagementDocument& document) {
  return document.read([](const Value& d) {
    std::set<std::string> ids;
    const Value& devices = core::json::member(d, "devices");
    if (devices.is_object())
      for (auto it = devices.begin(); it != devices.end(); ++it) ids.insert(it.key());
    return ids;
  });
}

core::Status trust_device(batches::ManagementDocument& document, const Value& device, const core::Clock& clock) {
  auto id = core::json::as_string(core::json::member(device, "id"));
  if (!id || id->empty()) return core::fail("Missing id");
  const std::string key(*id);
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value& devices = d["devices"];
    if (!devices.is_object()) devices = Value::object();
    // Starting from the stored record lets a recorder that is confirmed again keep its settings,
    // exclusions and boundary; `adopted` is recorded only if the policy is given here.
    Value record = devices.contains(key) && devices[key].is_object() ? devices[key] : default_device_sync_record();
    ensure_boundary_policy(record, true, clock);
    record["connection_paused"] = false;
    devices[key] = std::move(record);
    d["trusted_device"] = device;
    return Value();
  }));
  return {};
}

core::Status forget_trusted_device(batches::ManagementDocument& document) {
  TRY(document.update([](Value& d) -> core::Result<Value> {
    // Without a confirmed id no device record is touched, and the update just clears
    // `trusted_device`.
    if (auto id = core::json::as_string(core::json::member(core::json::member(d, "trusted_device"), "id"))) {
      Value& devices = d["devices"];
      if (!devices.is_object()) devices = Value::object();
      Value& record = devices[std::string(*id)];
      if (!record.is_object()) record = Value::object();
      // The rest of the record stays for a later confirmation; trust_device then lifts the pause
      // but leaves deletion off.
      record["delete_after_import"] = false;
      record["cleanup_generation"] = core::new_uuid_v4();
      record["connection_paused"] = true;
    }
    d["trusted_device"] = nullptr;
    return Value();
  }));
  return {};
}

}  // namespace external_recorder::sync
