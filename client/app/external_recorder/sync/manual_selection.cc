/*
 * Moves recordings in and out of the device record's `excluded` map, keyed by recorder source key.
 * Both directions resolve the requested ids against the live list first; allowing then just edits
 * the record, while exclusion runs inside the manual handshake and carries a key-to-hash map from
 * the source check into the stored entries. The stored hash is what a later manual import is
 * compared with before its entry is lifted. Storing comes before the batch items are updated and
 * before a running automatic batch is asked to stop.
 */
#include "external_recorder/sync/manual_selection.h"

#include <map>
#include <unordered_set>

#include "external_recorder/batches/batch_cancellation.h"
#include "external_recorder/batches/batch_run.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/selection_checks.h"
#include "external_recorder/sync/sync_boundary.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

namespace {

// A chosen recording with its source key, computed once so that the listing check, the hash map
// and the stored entries all use the same key.
struct SelectedRecording {
  transport::DeviceFile file;
  std::string key;
};

// Resolves the requested ids against one snapshot of the live state. One bad id refuses the whole
// selection, so callers never get a partial one.
core::Result<std::vector<SelectedRecording>> selected_recordings(const Value& live, const Value& body,
                                                                 std::string_view device_id) {
  const Value& ids = json::member(body, "file_ids");
  // The limit counts ids as sent, before duplicates are dropped: 10,001 copies of one id are
  // refused.
  if (!ids.is_array() || ids.empty() || ids.size() > kSelectionLimit) return core::fail(kSelectRecordingsText);
  const Value& files = json::member(live, "files");
  std::vector<SelectedRecording> chosen;
  std::unordered_set<std::string> seen;
  for (const Value& id : ids) {
    if (!id.is_string()) return core::fail(kInvalidRecordingSelectionText);
    // A repeated id is skipped, not refused: ids a, a, b give two recordings.
    if (!seen.insert(id.get<std::string>()).second) continue;
    const Value* entry = nullptr;
    if (files.is_array())
      for (const Value& f : files)
        if (entry == nullptr && json::member(f, "id") == id) entry = &f;
    if (entry == nullptr) return core::fail(kNoLongerListedText);
    transport::DeviceFile file = TRY(batches::device_file_from_json(*entry));
    // Without a key there is nothing to file an exclusion under, so such a recording cannot be
    // selected.
    auto key = batches::recorder_source_key(device_id, file);
    if (!key) return core::fail(kIncompleteMetadataText);
    chosen.push_back({std::move(file), std::move(*key)});
  }
  return chosen;
}

// Each selected original read again and hashed on the current session: key -> SHA-256.
core::Result<std::map<std::string, std::string>> verify_selected_sources(batches::ManagementDocument& document,
                                                                         const ManualSelectionPorts& ports,
                                                                         const std::vector<SelectedRecording>& chosen,
                                                                         std::string_view device_id,
                                                                         const CancelFlag& cancel) {
  // The caller holds the recorder slot during this whole pass. The session id is taken once, and
  // both the reads and the hash lookups below are tied to it.
  RecorderService& service = *document.service();
  const Value live = service.live_state_copy();
  const Value& session = json::member(live, "session_id");
  if (!session.is_string() || !ports.access) return core::fail(kRecorderDisconnectedText);
  const std::string session_id = session.get<std::string>();
  const batches::RecorderAccess access = ports.access(session_id);
  std::map<std::string, std::string> verified;
  const Value& files = json::member(live, "files");
  for (const auto& item : chosen) {
    // The ids were resolved before the drain and a possible reconnect, so each recording is looked
    // up again by key in the current list; its list id plays no part here.
    bool still_listed = false;
    if (files.is_array())
      for (const Value& f : files) {
        auto listed = batches::device_file_from_json(f);
        if (!listed) continue;
        auto key = batches::recorder_source_key(device_id, *listed);
        if (key && *key == item.key) {
          still_listed = true;
          break;
        }
      }
    if (!still_listed) return core::fail(kListChangedText);
    // The original read again on the recorder; an original no longer listed as it was is not an
    // error here, it leaves no hash for the session and so cannot be identified below.
    auto checked = batches::check_source_integrity(document, access, session_id, item.file, *cancel, Value());
    if (!checked) {
      const std::string error = checked.error().message;
      // Only a link that no longer answers is dropped: a recorder that refuses (recording, busy)
      // is still connected.
      const bool kept = ports.probe_link && ports.probe_link(session_id, error);
      if (!kept && ports.drop_link)
        ports.drop_link(session_id,
                        "Source verification failed: " + error + ". Connect the recorder again before continuing.");
      // The source check's own error is returned whether or not the link was dropped, and the
      // hashes gathered so far are discarded.
      return std::unexpected(checked.error());
    }
    // Fetched again for each recording, after its check, because that check is what leaves the
    // hash. The session is part of the lookup key, so a hash seen in an earlier session does not
    // count.
    const auto linked = service.linked_sources();
    const auto observed = linked.find({item.key, session_id});
    if (observed == linked.end()) return core::fail(kSourceUnidentifiedText);
    verified[item.key] = observed->second;
  }
  return verified;
}

// Edits a copy of the device record and writes it back in one update. When excluding, `verified`
// must hold a hash for each chosen key, as `at` throws on a missing one; allowing never reads it
// and may pass an empty map.
core::Status store_selection(batches::ManagementDocument& document, std::string_view device_id,
                             const std::vector<SelectedRecording>& chosen,
                             const std::map<std::string, std::string>& verified, bool allow, const core::Clock& clock) {
  const int64_t now_ms = now_millis(clock);
  Value record = device_cleanup_setting(document, device_id, clock);
  ensure_boundary_policy(record, false, clock);
  // Both maps must be objects before the loop erases from them or indexes into them by key.
  for (const char* map : {"excluded", "canceled"})
    if (!record[map].is_object()) record[map] = Value::object();
  for (const auto& item : chosen) {
    if (allow) {
      // Allowing clears both maps, whereas excluding writes only `excluded` and leaves a
      // `canceled` entry in place.
      record["excluded"].erase(item.key);
      record["canceled"].erase(item.key);
      continue;
    }
    // Excluding a recording again replaces its entry with the new hash and time. An unknown size
    // or duration is stored as 0.
    record["excluded"][item.key] = Value{{"name", item.file.name},
                                         {"directory", item.file.directory},
                                         {"size_bytes", item.file.size_bytes.value_or(0)},
                                         {"duration_sec", item.file.duration_sec.value_or(0.0)},
                                         {"source_sha256", verified.at(item.key)},
                                         {"at", now_ms}};
  }
  return batches::update_device_cleanup(document, device_id, std::move(record), batches::AutoSummarizeChoice::Keep);
}

}  // namespace

void lift_exclusion_after_import(batches::ManagementDocument& document, std::string_view device_id,
                                 std::string_view identity, std::string_view session_id) {
  if (device_id.empty() || identity.empty()) return;
  const auto linked = document.service()->linked_sources();
  const auto observed = linked.find({std::string(identity), std::string(session_id)});
  // Looked up before the document update starts, so the update itself only compares and erases.
  const std::optional<std::string> sha =
      observed == linked.end() ? std::nullopt : std::optional<std::string>(observed->second);
  (void)document.update([&](Value& d) -> core::Result<Value> {
    if (!sha) return Value();
    auto devices = d.find("devices");
    if (devices == d.end() || !devices->is_object()) return Value();
    auto found = devices->find(std::string(device_id));
    if (found == devices->end() || !found->is_object()) return Value();
    Value& record = *found;
    for (const char* map : {"excluded", "canceled"}) {
      Value& entries = record[map];
      if (!entries.is_object()) continue;
      const std::string key(identity);
      // The entry goes only if its hash equals the one this session read: an entry made for "aa"
      // stays when the session read "bb", because the exclusion was for other content.
      if (json::text_is(json::member(json::member(entries, key), "source_sha256"), *sha)) entries.erase(key);
    }
    return Value();
  });
}

void yield_automatic_batch_to_selection(batches::ManagementDocument& document, const std::set<std::string>& identities) {
  RecorderService& service = *document.service();
  // Without an active batch or any identities there is nothing to stop, and the document is not
  // read.
  if (!service.batch_active_flag().load(std::memory_order_acquire) || identities.empty()) return;
  const bool overlaps = document.read([&](const Value& d) {
    const Value& stored = json::member(d, "batches");
    if (!stored.is_array()) return false;
    for (const Value& batch : stored) {
      if (!json::text_is(json::member(batch, "status"), "running") || !json::is_true(json::member(batch, "automatic")))
        continue;
      const Value& items = json::member(batch, "items");
      if (items.is_array())
        for (const Value& item : items) {
          const auto identity = json::as_string(json::member(item, "identity"));
          // Items already imported do not count, as stopping the batch would no longer change
          // anything for them.
          if (identity && !json::text_is(json::member(item, "import_status"), "imported") &&
              identities.contains(std::string(*identity)))
            return true;
        }
      // The first running automatic batch decides; later entries are not examined.
      return false;
    }
    return false;
  });
  if (!overlaps) return;
  // The stop request is stored before the cancellation is raised, so a worker that reacts to the
  // cancellation can already find the request.
  service.stop_request_flag().store(2, std::memory_order_release);
  service.request_operation_cancel();
}

core::Status select_for_manual_sync(const ManualPriority& priority, const ManualSelectionPorts& ports, const Value& body,
                                    bool allow) {
  batches::ManagementDocument& document = priority.document;
  RecorderService& service = *document.service();
  const std::string device_id = TRY(trusted_device_id(document));
  // Resolved before any reservation, so a refused selection leaves automatic work undisturbed.
  const std::vector<SelectedRecording> chosen =
      TRY(selected_recordings(service.live_state_copy(), body, device_id));
  auto published = [&] {
    // Reports the number of distinct recordings, not the number of ids sent.
    service.publish_sync_activity(allow ? "allowed" : "excluded", selection_message(allow, chosen.size()));
  };
  // Allowing needs neither the recorder nor a hash, so it skips the handshake and does not
  // interrupt a running transfer.
  if (allow) {
    TRY(store_selection(document, device_id, chosen, {}, true, priority.clock));
    published();
    return {};
  }

  // A failed reservation returns directly: no owner is held yet, so there is nothing to finish.
  const PriorityOwner owner = TRY(reserve_manual_owner(service, PriorityOwnerKind::SyncExclusion));
  // The steps run in a lambda so that an early return from any TRY leaves only the lambda, and the
  // finish step below still runs.
  core::Status outcome = [&]() -> core::Status {
    TRY(drain_for_manual_operation(priority));
    const Value live = service.live_state_copy();
    // Evaluated after the drain, on a fresh snapshot, since the recorder's state may have changed
    // while waiting.
    if (!json::text_is(json::member(live, "phase"), "ready") || !json::member(live, "session_id").is_string()) {
      if (!ports.ensure_ready) return core::fail(kRecorderDisconnectedText);
      TRY(ports.ensure_ready(device_id, owner.owner_id));
    }
    std::map<std::string, std::string> verified;
    {
      // The inner block limits the claim to the source reads; the slot is given back before the
      // document is changed.
      ClaimedOperation operation = TRY(acquire_operation_with_retry(service, owner.owner_id, priority.clock));
      verified = TRY(verify_selected_sources(document, ports, chosen, device_id, operation.cancel));
    }
    TRY(store_selection(document, device_id, chosen, verified, false, priority.clock));
    // This call receives only the document, so the exclusions must already be stored there. If
    // storing fails, the batches stay as they were.
    TRY(batches::exclude_items(document));
    std::set<std::string> keys;
    for (const auto& item : chosen) keys.insert(item.key);
    yield_automatic_batch_to_selection(document, keys);
    published();
    return {};
  }();
  // Reached after success and failure alike; the outcome was fixed beforehand, so finishing cannot
  // replace the error the caller sees.
  finish_manual_operation(priority, owner.owner_id);
  return outcome;
}

}  // namespace external_recorder::sync
