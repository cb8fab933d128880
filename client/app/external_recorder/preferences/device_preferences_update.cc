/*
 * Turns one preferences request into a new device record and its follow-up effects.
 * update_device_preferences finds the trusted device, brings its record up to date and hands it to
 * merge_device_preferences, which works on a copy and can refuse the request. The merged record is
 * stored first; changes to the device's batches follow as a separate document update, and
 * cancelling and publishing come after the stores they depend on.
 */
#include "external_recorder/preferences/device_preferences_update.h"

#include "core/time.h"
#include "core/uuid.h"
#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/sync_boundary.h"

namespace external_recorder::preferences {

namespace cj = core::json;
using cj::Value;

namespace {

// Request names that double as record keys. auto_sync is the exception: it is routed through
// set_auto_sync.
constexpr const char* kPreferenceFlags[] = {"auto_sync", "auto_transcribe", "auto_summarize", "auto_reconstruct",
                                            "delete_after_import"};

// Builds a fresh object instead of copying `given`, so other members of the request do not reach
// the record. `version` is new on each call, even for identical answers.
core::Result<Value> capture_qualification_of(const Value& given, std::string_view device_id, const core::Clock& clock) {
  const Value& semantics = cj::member(given, "timestamp_semantics");
  if (!cj::text_is(semantics, "start") && !cj::text_is(semantics, "end")) return core::fail(kTimestampSemanticsText);
  const Value& offset = cj::member(given, "utc_offset_minutes");
  // Fractions such as 60.5 and texts such as "60" stop here.
  if (!offset.is_number_integer()) return core::fail(kUtcOffsetText);
  // Unsigned values are compared as unsigned: cast to int64_t, 18446744073709551615 would become
  // -1 and pass. Both bounds are inclusive, so 840 and -840 fit and 841 does not.
  const bool fits = offset.is_number_unsigned()
                        ? offset.get<uint64_t>() <= static_cast<uint64_t>(kMaxUtcOffsetMinutes)
                        : offset.get<int64_t>() >= -kMaxUtcOffsetMinutes && offset.get<int64_t>() <= kMaxUtcOffsetMinutes;
  if (!fits) return core::fail(kUtcOffsetText);
  if (!cj::is_true(cj::member(given, "clock_checked"))) return core::fail(kClockCheckedText);
  return Value{{"authority", "user-assertion"},
               {"checked_at", core::now_rfc3339(clock)},
               {"clock_checked", true},
               {"contract", kCaptureContract},
               {"device_id", device_id},
               {"timestamp_semantics", semantics},
               {"utc_offset_minutes", offset},
               {"version", core::new_uuid_v4()}};
}

}  // namespace

// Changes gather in `out`, so an early failure drops the ones already merged. Whether the folder
// exists is the caller's check.
core::Result<MergedPreferences> merge_device_preferences(const Value& stored, const Value& request,
                                                         std::string_view device_id, const core::Clock& clock) {
  MergedPreferences out{stored, false};
  Value& record = out.record;
  if (const Value& folder = cj::member(request, "folder_id"); folder.is_string()) record["target_folder_id"] = folder;
  for (const char* flag : kPreferenceFlags) {
    const Value& given = cj::member(request, flag);
    // An absent or non-boolean member keeps the stored value; the text "true" is ignored, not
    // refused.
    if (!given.is_boolean()) continue;
    const bool wanted = given.get<bool>();
    const std::string_view name(flag);
    if (name == "auto_sync") {
      out.boundary_adopted = sync::set_auto_sync(record, wanted, sync::now_millis(clock));
      continue;
    }
    // The acknowledgement must come in the same request, even if deletion is already on. Switching
    // off needs none.
    if (name == "delete_after_import" && wanted && !cj::is_true(cj::member(request, "acknowledge_other_clients")))
      return core::fail(kAcknowledgeOtherClientsText);
    record[std::string(name)] = wanted;
    // Renewed by an explicit true or false, even when the value stays the same.
    if (name == "delete_after_import") record["cleanup_generation"] = core::new_uuid_v4();
  }
  // `contains` separates an absent member, which keeps the stored qualification, from an explicit
  // null, which clears it.
  if (request.is_object() && request.contains("capture_qualification")) {
    const Value& given = request["capture_qualification"];
    if (given.is_null()) {
      record["capture_qualification"] = nullptr;
    } else if (given.is_object()) {
      record["capture_qualification"] = TRY(capture_qualification_of(given, device_id, clock));
    }
  }
  return out;
}

bool has_running_automatic_batch(const Value& batches) {
  if (!batches.is_array()) return false;
  for (const Value& batch : batches)
    if (cj::text_is(cj::member(batch, "status"), "running") && cj::is_true(cj::member(batch, "automatic")) &&
        !cj::is_true(cj::member(batch, "manual_continue")))
      return true;
  return false;
}

core::Status update_device_preferences(batches::ManagementDocument& document, const Value& request,
                                       const PreferencePorts& ports) {
  const core::Clock& clock = ports.clock ? *ports.clock : core::real_clock();
  const std::string device_id = TRY(sync::trusted_device_id(document));
  Value stored = sync::device_cleanup_setting(document, device_id, clock);
  sync::ensure_boundary_policy(stored, false, clock);
  // The port is optional, and calling an empty std::function would throw.
  if (const Value& folder = cj::member(request, "folder_id"); folder.is_string() && ports.check_target_folder)
    TRY(ports.check_target_folder(folder.get_ref<const std::string&>()));
  MergedPreferences merged = TRY(merge_device_preferences(stored, request, device_id, clock));
  const Value& summarize = cj::member(request, "auto_summarize");
  // Keep stands for absent or non-boolean, matching how the merge treats the flag.
  const auto choice = !summarize.is_boolean() ? batches::AutoSummarizeChoice::Keep
                      : summarize.get<bool>() ? batches::AutoSummarizeChoice::On
                                              : batches::AutoSummarizeChoice::Off;
  TRY(batches::update_device_cleanup(document, device_id, merged.record, choice));
  const Value& auto_sync = cj::member(request, "auto_sync");
  // Needs an explicit false; a request that leaves auto_sync out does not touch the batches.
  if (auto_sync.is_boolean() && !auto_sync.get<bool>()) {
    const auto& service = document.service();
    if (service && service->management_error()) return core::fail(batches::kUnsafeStateText);
    TRY(document.update([&](Value& d) -> core::Result<Value> {
      Value& batches = d["batches"];
      if (!batches.is_array()) return Value();
      for (Value& batch : batches) {
        // Batches in another status, such as completed, stay as they are.
        const bool unfinished = cj::text_is(cj::member(batch, "status"), "running") ||
                                cj::text_is(cj::member(batch, "status"), "paused");
        if (cj::is_true(cj::member(batch, "automatic")) && cj::text_is(cj::member(batch, "device_id"), device_id) &&
            !cj::is_true(cj::member(batch, "manual_continue")) && unfinished) {
          // project_batch_status shows its legacy queue notice while a batch carries this flag.
          batch["manual_recovery_required"] = true;
          batch["paused_for_manual"] = false;
          batch["paused_for_fence"] = false;
        }
      }
      return Value();
    }));
    // Runs after the update, so the batches are already marked when the cancel is requested.
    if (service && has_running_automatic_batch(cj::member(service->state_snapshot(), "batches")))
      service->request_operation_cancel();
  }
  if (merged.boundary_adopted && document.service())
    document.service()->publish_sync_activity("enabled", sync::kAutoSyncEnabledText);
  return {};
}

}  // namespace external_recorder::preferences
