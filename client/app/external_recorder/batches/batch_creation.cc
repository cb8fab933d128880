/*
 * Turns a request for recorder files into a stored batch and hands it to a worker. The request is
 * first matched against earlier batches, then the operation slot is claimed and the recorder's
 * live state, target folder and selection are checked. The batch is written to the management
 * document before the worker flags are set and the worker starts. The start lock is held
 * throughout, so two requests cannot both miss each other's batch. A result of false means that no
 * new batch was needed, which is not an error.
 */
#include "external_recorder/batches/batch_creation.h"

#include <unordered_map>
#include <unordered_set>

#include "core/pending.h"
#include "core/time.h"
#include "core/uuid.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/device_preferences.h"
#include "version_access/version_access.h"
#include "workspace/imports/recorder_tombstones.h"

namespace external_recorder::batches {

using core::json::Value;

namespace {

// A value that is not a boolean, such as the text "true" or the number 1, yields the fallback
// instead of an error.
bool request_bool_or(const Value& v, bool fallback) { return v.is_boolean() ? v.get<bool>() : fallback; }

core::Result<std::string> required_member_text(const Value& object, const char* member) {
  auto text = core::json::as_string(core::json::member(object, member));
  if (!text || text->empty()) return core::fail(std::string("Missing ") + member);
  return std::string(*text);
}

// A file without an identity is never listed, so it cannot be filtered out by exclusions or
// earlier cancels.
bool listed_in(const Value& map, const std::optional<std::string>& identity) {
  return identity && map.is_object() && core::json::member(map, *identity).is_object();
}

}  // namespace

// Item and memo ids are fixed here, before any download, so they are stored with the batch. An
// unknown size becomes a null total, not zero. Without automatic processing the transcription
// starts as skipped, so it does not wait as pending.
Value new_batch_item(std::string_view device_id, const transport::DeviceFile& file, bool auto_process) {
  const auto identity = recorder_source_key(device_id, file);
  return Value{{"id", core::new_uuid_v4()},
               {"identity", identity ? Value(*identity) : Value(nullptr)},
               {"file", transport::serialize_device_file(file)},
               {"memo_id", core::new_uuid_v4()},
               {"path", nullptr},
               {"download_status", "pending"},
               {"download_error", nullptr},
               {"received_bytes", 0},
               {"total_bytes", file.size_bytes ? Value(*file.size_bytes) : Value(nullptr)},
               {"import_status", "pending"},
               {"import_error", nullptr},
               {"transcription_status", auto_process ? "pending" : "skipped"},
               {"transcription_error", nullptr}};
}

core::Result<bool> BatchQueue::create_batch(const Value& request, std::optional<std::string> owner_id) {
  auto access = TRY(version_access::acquire_version_access(true));
  std::lock_guard start(start_mu_);
  return create_locked(request, owner_id);
}

// The caller must already hold the version access and start_mu_; this method takes neither.
core::Result<bool> BatchQueue::create_locked(const Value& request, const std::optional<std::string>& owner_id) {
  RecorderService& service = *document_.service();
  if (service.management_error()) return core::fail(kQueueUnreadableText);
  if (auto owner = service.priority_owner_snapshot(); owner && owner->kind == PriorityOwnerKind::QueueCleanup)
    return core::fail(kQueueCleanupText);
  const std::string request_id = TRY(required_member_text(request, "request_id"));
  if (!core::Uuid::parse(request_id)) return core::fail(kInvalidRequestIdText);
  Value normalized = request.is_object() ? request : Value::object();
  // The priority members are dropped before comparing and storing, so a repeat that differs only
  // in them still counts as the same request.
  normalized.erase("manual_priority");
  normalized.erase("manual_owner");

  // Looked up before the slot is claimed and the recorder is checked, so a repeated request gets
  // its answer even while its first batch is running or the recorder is away.
  const auto earlier = document_.read([&](const Value& d) -> std::optional<Value> {
    const Value& batches = core::json::member(d, "batches");
    if (!batches.is_array()) return std::nullopt;
    for (const Value& batch : batches)
      if (core::json::text_is(core::json::member(batch, "request_id"), request_id))
        return core::json::member(batch, "request");
    return std::nullopt;
  });
  if (earlier) {
    // The same id with the same content is a harmless repeat. The same id with other content is
    // refused, because returning false would hide that the new selection was not started.
    if (*earlier == normalized) return false;
    return core::fail(kRequestIdReusedText);
  }
  // Checked before the slot is claimed: without a worker a stored batch would never run.
  if (!ports_.spawn_worker || !ports_.open_library || !ports_.check_target_folder)
    return core::pending("subsystem 23: external_recorder::sync::recorder_actions batch/start");

  // From here on the slot is released whenever creation fails (the guard is dropped).
  ClaimedOperation claimed = TRY(service.begin_operation(owner_id ? std::optional<std::string_view>(*owner_id)
                                                                  : std::nullopt));
  const std::string session_id = TRY(required_member_text(request, "session_id"));
  // The checks and the file listing below use this one copy, so they describe the same moment. It
  // also has to outlive the listing map, whose keys and pointers refer into it.
  const Value live = service.live_state_copy();
  if (!core::json::text_is(core::json::member(live, "phase"), "ready") ||
      core::json::member(live, "recording") != Value(false) ||
      !core::json::text_is(core::json::member(live, "session_id"), session_id))
    return core::fail(kRefreshRecorderText);

  RecorderLibrary library = TRY(ports_.open_library());
  const Value& device = core::json::member(live, "device");
  const Value record = sync::device_sync_preferences(document_);
  const Value& folder_member = core::json::member(request, "folder_id");
  // A text folder_id in the request wins, even an empty one; otherwise the device's target folder
  // is used. The folder check runs on whichever was chosen.
  const std::string folder_id = folder_member.is_string() ? folder_member.get<std::string>()
                                                          : core::json::member_text(record, "target_folder_id");
  TRY(ports_.check_target_folder(folder_id));

  // The limit applies to the list as sent, so duplicates count towards it although they are
  // dropped later.
  const Value& file_ids = core::json::member(request, "file_ids");
  if (!file_ids.is_array() || file_ids.empty() || file_ids.size() > kBatchFileLimit)
    return core::fail(kSelectionSizeText);
  const std::string device_id = TRY(required_member_text(device, "id"));
  const bool automatic = request_bool_or(core::json::member(request, "automatic"), false);
  const bool wifi = core::json::text_is(core::json::member(request, "transport"), "wifi");
  const bool auto_process = request_bool_or(core::json::member(request, "auto_process"), true);
  const Value& excluded = core::json::member(record, "excluded");
  const Value& canceled = core::json::member(record, "canceled");
  const Value& files = core::json::member(live, "files");

  // The listing by id: the first entry of an id is the one the page showed.
  std::unordered_map<std::string_view, const Value*> listed;
  if (files.is_array())
    for (const Value& entry : files)
      if (auto id = core::json::as_string(core::json::member(entry, "id"))) listed.try_emplace(*id, &entry);

  Value items = Value::array();
  std::unordered_set<std::string_view> seen;
  for (const Value& selected : file_ids) {
    auto id = core::json::as_string(selected);
    if (!id) return core::fail(kInvalidSelectionText);
    // A repeated id is skipped silently: a, b, a gives two items, in the order of first
    // appearance.
    if (!seen.insert(*id).second) continue;
    auto found = listed.find(*id);
    if (found == listed.end()) return core::fail(kFileNotListedText);
    // One entry that cannot be converted fails the whole request; nothing has been stored yet.
    transport::DeviceFile file = TRY(device_file_from_json(*found->second));
    // An unknown size is treated like zero. This comes before the automatic filter, so even an
    // excluded file without a size makes a Wi-Fi request fail.
    if (wifi && file.size_bytes.value_or(0) == 0) return core::fail(kWifiNeedsSizeText);
    // Only automatic batches respect the excluded and canceled lists; a file chosen by hand is
    // taken even when it is listed there.
    if (automatic) {
      const auto identity = recorder_source_key(device_id, file);
      if (listed_in(excluded, identity) || listed_in(canceled, identity)) continue;
    }
    items.push_back(new_batch_item(device_id, file, auto_process));
  }
  // Reached when the automatic filter removed every file. The slot is released on return and no
  // batch is stored.
  if (items.empty()) return false;

  workspace_database::WorkspaceWriter* writer = document_.writer();
  if (writer == nullptr) return core::fail(kNoWorkspaceText);
  int64_t deletion_generation = 0;
  {
    // The inner scope releases the writer lock as soon as the deletion clock is read, before the
    // document is updated.
    auto guard = TRY(workspace_database::lock_writer_checked(*writer));
    deletion_generation = TRY(workspace::read_recorder_deletion_clock(guard.connection()));
  }

  const Value& request_reconstruct = core::json::member(request, "auto_reconstruct");
  const std::string batch_id = core::new_uuid_v4();
  // Device settings are copied into the batch, so later edits of the device record do not change
  // these copies. Reconstruction can be set by the request and falls back to the record, while
  // summary and cleanup come from the record alone.
  Value batch{{"id", batch_id},
              {"request_id", request_id},
              {"request", normalized},
              {"device_id", device_id},
              {"device_name", core::json::member(device, "name")},
              {"connection_session", session_id},
              {"transport", wifi ? "wifi" : "ble"},
              {"automatic", automatic},
              {"manual_priority", request_bool_or(core::json::member(request, "manual_priority"), false)},
              {"manual_owner", owner_id ? Value(*owner_id) : Value(nullptr)},
              {"paused_for_manual", false},
              {"paused_for_fence", false},
              {"status", "running"},
              {"error", nullptr},
              {"created_at", core::now_rfc3339()},
              {"folder_id", folder_id},
              {"auto_process", auto_process},
              {"auto_summary", request_bool_or(core::json::member(record, "auto_summarize"), false)},
              {"auto_reconstruct", request_reconstruct.is_boolean()
                                       ? request_reconstruct.get<bool>()
                                       : request_bool_or(core::json::member(record, "auto_reconstruct"), false)},
              {"cleanup_enabled", request_bool_or(core::json::member(record, "delete_after_import"), false)},
              {"cleanup_generation", core::json::member(record, "cleanup_generation")},
              {"capture_qualification", core::json::member(record, "capture_qualification")},
              {"deletion_generation", deletion_generation},
              {"destination", library.destination},
              {"library", library.record},
              {"storage_policy", "managed-v1"},
              {"items", std::move(items)}};
  // Storing comes before any worker state changes, so a failed update returns with no flag set and
  // no worker started. The batch is moved away here; the code below uses only the separate
  // batch_id.
  TRY(document_.update([&](Value& d) -> core::Result<Value> {
    Value& batches = d["batches"];
    if (!batches.is_array()) batches = Value::array();
    batches.push_back(std::move(batch));
    return Value();
  }));

  {
    // The marker is written before the release store of the active flag, so a thread that sees the
    // flag through an acquire load also sees which batch it belongs to.
    std::lock_guard lock(worker_.mu);
    worker_.active_marker = batch_id;
  }
  worker_.active.store(true, std::memory_order_release);
  service.batch_active_flag().store(true, std::memory_order_release);
  // The claimed slot moves to the worker, so returning from here no longer releases it.
  ports_.spawn_worker(batch_id, session_id, std::move(claimed));
  return true;
}

}  // namespace external_recorder::batches
