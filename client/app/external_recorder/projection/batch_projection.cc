/*
 * Builds the recorder view from a live snapshot, the cached document and rows read from the
 * workspace. read_recorder_view_rows supplies the rows; project_batch_status indexes them by id to
 * complete the batch items and tallies them by device for the reconstruction counts. It works on
 * its own copies, so statuses rewritten here exist in the view and not in the stored document.
 * Without rows, batches and reconstruction appear as the document holds them.
 */
#include "external_recorder/projection/batch_projection.h"

#include <map>
#include <string>
#include <unordered_map>

#include "processing_status/busy_status.h"
#include "workspace_database/column_reads.h"
#include "workspace_database/memo_store.h"

namespace external_recorder::projection {

namespace cj = core::json;
using cj::Value;

namespace {

// `->` keeps JSON types (json_extract would turn true into 1).
constexpr std::string_view kViewRowsSql = R"sql(SELECT json_object(
  'id', id,
  'title', meta_json -> '$.title',
  'folder_id', meta_json -> '$.folder_id',
  'status', meta_json -> '$.status',
  'error', meta_json -> '$.error',
  'step', meta_json -> '$.step',
  'asr_complete', meta_json -> '$.asr_complete',
  'recorder_transcription_state', meta_json -> '$.recorder_transcription_state',
  'recorder_summary_state', meta_json -> '$.recorder_summary_state',
  'deleted_at', meta_json -> '$.deleted_at',
  'recorder_device_id', meta_json -> '$.recorder_device_id',
  'merged', meta_json -> '$.merged',
  'reconstruction_intermediate', meta_json -> '$.reconstruction_intermediate',
  'recorder_reconstruction_intent', meta_json -> '$.recorder_reconstruction_intent',
  'recorder_reconstruction', meta_json -> '$.recorder_reconstruction',
  'recorder_silence', meta_json -> '$.recorder_silence',
  'speaker_diarization', meta_json -> '$.speaker_diarization')
FROM memo_meta
WHERE purging IS NOT 1
ORDER BY seq DESC)sql";

// Steps of one imported item with its recording's row.
void apply_recording_row(Value& item, const Value& row, bool auto_process) {
  // The row has one `error` for the whole recording, so it is passed on as a summary error only
  // when the summary state is "failed"; otherwise summary_error becomes null.
  const Value& summary = cj::member(row, "recorder_summary_state");
  item["summary_status"] = summary;
  item["summary_error"] = cj::text_is(summary, "failed") ? cj::member(row, "error") : Value();
  const std::string status(cj::as_string(cj::member(row, "status")).value_or("draft"));
  const bool complete = cj::is_true(cj::member(row, "asr_complete"));
  // Set before the branches below, which may replace it: a recording with asr_complete true ends
  // as "completed" even if this state still says waiting.
  if (cj::text_is(cj::member(row, "recorder_transcription_state"), "waiting_for_model"))
    item["transcription_status"] = "waiting_for_model";
  // Without auto_process, a busy, failed or cancelled recording does not change the item's
  // transcription status, while a complete one still does. A busy recording whose asr_complete is
  // true skips this branch and shows "completed".
  if (auto_process && pipeline::is_busy_status(status) && !complete) {
    item["transcription_status"] = status;
  } else if (complete) {
    item["transcription_status"] = "completed";
    item["transcription_error"] = nullptr;
  } else if (auto_process && (status == "cancelled" || status == "failed")) {
    // A cancelled recording is shown as failed too. With no error text, the recording's `step`
    // serves as the explanation.
    item["transcription_status"] = "failed";
    const auto error = cj::as_string(cj::member(row, "error"));
    item["transcription_error"] = error && !error->empty() ? Value(std::string(*error)) : cj::member(row, "step");
  }
}

// Changes `batches` in place. `index` maps a recording's id to its row; an item whose recording is
// not in it keeps its stored statuses.
void enrich_batches(Value& batches, const Value& job, const std::unordered_map<std::string, const Value*>& index) {
  if (!batches.is_array()) return;
  // A batch item's receive job carries the item's id and its batch's id.
  const auto job_id = cj::as_string(cj::member(job, "id"));
  const auto job_batch = cj::as_string(cj::member(job, "batch_id"));
  for (Value& batch : batches) {
    if (!batch.is_object()) continue;
    // True only when the job has both ids, which also makes the *job_id dereference in the item
    // loop valid.
    const bool jobs_batch = job_id && job_batch && cj::text_is(cj::member(batch, "id"), *job_batch);
    const Value& flag = cj::member(batch, "auto_process");
    const bool auto_process = flag.is_boolean() && flag.get<bool>();
    // A batch without items is left as stored: no member is added to it.
    auto items = batch.find("items");
    bool failed = false;
    if (items != batch.end() && items->is_array()) {
      for (Value& item : *items) {
        if (!item.is_object()) continue;
        // The live job's byte counts replace the stored ones just for the item it is receiving;
        // batch id, item id and running status must agree.
        if (jobs_batch && cj::text_is(cj::member(item, "download_status"), "running") &&
            cj::text_is(cj::member(item, "id"), *job_id)) {
          item["received_bytes"] = cj::member(job, "received_bytes");
          item["total_bytes"] = cj::member(job, "total_bytes");
        }
        if (cj::text_is(cj::member(item, "import_status"), "imported"))
          if (auto memo = cj::as_string(cj::member(item, "memo_id")))
            if (auto it = index.find(std::string(*memo)); it != index.end())
              apply_recording_row(item, *it->second, auto_process);
        // Comes after the row was applied, so a failure found there counts at once. Items not yet
        // imported count with their stored statuses.
        failed |= cj::text_is(cj::member(item, "transcription_status"), "failed") ||
                  cj::text_is(cj::member(item, "summary_status"), "failed");
      }
    }
    // A running or paused batch keeps its status despite failed items; only "completed" is
    // refined.
    if (failed && cj::text_is(cj::member(batch, "status"), "completed")) batch["status"] = "completed_with_errors";
  }
}

// Appends to `conversations` and fills in `reconstruction` by device. `reconstruction` must be an
// object, since it is indexed by device id; project_batch_status makes sure of that.
void count_reconstruction(Value& reconstruction, Value& conversations, const std::vector<Value>& rows) {
  std::map<std::string, uint64_t> pending;
  std::map<std::string, Value> filtered;
  for (const Value& row : rows) {
    // The query also returns deleted recordings; they are skipped here, as are those without a
    // device id.
    if (!cj::member(row, "deleted_at").is_null()) continue;
    const auto device = cj::as_string(cj::member(row, "recorder_device_id"));
    if (!device) continue;
    const Value& state = cj::member(row, "recorder_reconstruction");
    // Selects finished merges: the intent must be enabled and the row must not be an intermediate
    // result. `ready` further needs both completed diarization and the status "ready".
    if (cj::is_true(cj::member(row, "merged")) &&
        cj::is_true(cj::member(cj::member(row, "recorder_reconstruction_intent"), "enabled")) &&
        !cj::is_true(cj::member(row, "reconstruction_intermediate")))
      conversations.push_back(Value{
          {"folder_id", cj::member(row, "folder_id")},
          {"group_id", cj::member(state, "group_id")},
          {"memo_ids", cj::member(state, "original_ids")},
          {"merged_id", cj::member(row, "id")},
          {"ready", cj::text_is(cj::member(cj::member(row, "speaker_diarization"), "state"), "complete") &&
                        cj::text_is(cj::member(row, "status"), "ready")},
          {"status", "merged"},
          {"title", cj::member(row, "title")}});
    const Value& silence = cj::member(row, "recorder_silence");
    // Filtered takes precedence over pending. With one row both filtered and pending, one pending
    // and one claimed, the device gets filtered_count 1 and pending_count 2.
    if (cj::text_is(cj::member(silence, "state"), "filtered")) {
      Value& list = filtered[std::string(*device)];
      // operator[] creates a null value for a new device, which has to become an array before the
      // first push.
      if (!list.is_array()) list = Value::array();
      list.push_back(Value{{"checked_at", cj::member(silence, "checked_at")},
                           {"memo_id", cj::member(row, "id")},
                           {"title", cj::member(row, "title")}});
    } else if (cj::text_is(cj::member(state, "state"), "pending") || cj::text_is(cj::member(state, "state"), "claimed")) {
      ++pending[std::string(*device)];
    }
  }
  // Reuses the device's stored entry with its other members, or starts one with zeros, so a device
  // with nothing but pending recordings still has an empty `filtered` list.
  auto device_entry = [&](const std::string& device) -> Value& {
    Value& entry = reconstruction[device];
    if (!entry.is_object()) entry = Value{{"filtered", Value::array()}, {"filtered_count", 0}, {"pending_count", 0}};
    return entry;
  };
  // The maps hold just the devices with something to count, so this cannot bring an old count down
  // to zero; the caller resets the entries first.
  for (const auto& [device, count] : pending) device_entry(device)["pending_count"] = count;
  for (const auto& [device, list] : filtered) {
    Value& entry = device_entry(device);
    entry["filtered_count"] = list.size();
    entry["filtered"] = list;
  }
}

}  // namespace

// Takes the snapshot by value and overwrites members in it; those not assigned here pass through
// unchanged.
Value project_batch_status(Value snapshot, const ProjectionSources& sources) {
  const Value& document = sources.document;
  snapshot["preferences"] = sources.preferences;
  snapshot["trusted_device"] = cj::member(document, "trusted_device");
  snapshot["capabilities"] = Value{{"capture_delete_concurrent", false},
                                   {"capture_transfer_concurrent", false},
                                   {"reason", "Concurrent capture and transfer/deletion have not been verified for this firmware."}};
  snapshot["destination"] = sources.destination;
  snapshot["managed_storage"] = true;
  snapshot["batches"] = cj::member(document, "batches");
  Value reconstruction = cj::member(document, "reconstruction");
  if (!reconstruction.is_object()) reconstruction = Value::object();
  snapshot["reconstruction_running"] = sources.reconstruction_running;
  const Value job = cj::member(snapshot, "job");

  Value sync_records = Value::array();
  // Without a workspace read, sync_records is an empty array. The rows are tested separately
  // because the sync records can be present without them.
  if (sources.workspace) {
    sync_records = sources.workspace->sync_records;
    if (sources.workspace->rows) {
      const std::vector<Value>& rows = *sources.workspace->rows;
      // Holds pointers into `rows`, which stays alive and unchanged through `sources` for as long
      // as the index is used.
      std::unordered_map<std::string, const Value*> index;
      index.reserve(rows.size());
      for (const Value& row : rows)
        if (auto id = cj::as_string(cj::member(row, "id"))) index.emplace(std::string(*id), &row);
      enrich_batches(snapshot["batches"], job, index);
      // Has to precede the count: a device with a stored pending_count of 3 and no pending
      // recordings now is missing from the new tallies and would otherwise keep the 3.
      for (auto& [device, entry] : reconstruction.items()) {
        if (!entry.is_object()) continue;
        entry["pending_count"] = 0;
        entry["filtered_count"] = 0;
        entry["filtered"] = Value::array();
      }
      Value conversations = Value::array();
      count_reconstruction(reconstruction, conversations, rows);
      snapshot["reconstruction_conversations"] = std::move(conversations);
    }
  }
  snapshot["reconstruction"] = std::move(reconstruction);
  // One marked batch of any device is enough. Comparing with Value(true) accepts the boolean and
  // not a text or a number.
  bool legacy = false;
  if (const Value& batches = cj::member(snapshot, "batches"); batches.is_array())
    for (const Value& batch : batches) legacy |= cj::member(batch, "manual_recovery_required") == Value(true);
  // Writes null when no batch is marked, so a notice already in the snapshot does not stay.
  snapshot["legacy_queue_notice"] = legacy ? Value(kLegacyQueueNoticeText) : Value();
  snapshot["sync_records"] = std::move(sync_records);
  snapshot["manual_pause"] = Value{{"active", sources.manual_pause_active}};
  snapshot["sync_capability"] = Value{
      {"automatic_available", true},
      {"automatic_start_verified", false},
      {"reason",
       "Auto sync estimates recording start from the full filename timestamp and a freshly read recorder clock. "
       "Recordings without a usable time stay manual. Firmware start semantics and offline clock continuity have not "
       "been verified."},
      {"timing_basis", "filename-clock-approximation-v1"}};
  return snapshot;
}

// A failure in a step, a column read or a parse ends the whole read with that error, so a caller
// does not get a partial list.
core::Result<std::vector<Value>> read_recorder_view_rows(storage::Connection& conn) {
  storage::Statement stmt = TRY(conn.prepare_cached(kViewRowsSql));
  std::vector<Value> rows;
  while (TRY(stmt.step())) {
    // The query builds one JSON object per recording in its single column. A member missing from
    // the metadata arrives as null, which the projection treats like an absent one.
    const std::string text = TRY(workspace_database::columns::text(stmt, 0));
    rows.push_back(TRY(storage::parse_stored_json(text)));
  }
  return rows;
}

}  // namespace external_recorder::projection
