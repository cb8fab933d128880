#include "external_recorder/sync/sync_records.h"

#include "core/digest.h"
#include "core/pending.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/recorder_service.h"
#include "processing_status/busy_status.h"
#include "workspace_database/record_store.h"

namespace external_recorder::sync {

using core::json::Value;
namespace json = core::json;

namespace {

Value optional_number(const std::optional<uint64_t>& v) { return v ? Value(*v) : Value(nullptr); }
Value optional_number(const std::optional<double>& v) { return v ? Value(*v) : Value(nullptr); }

std::vector<Value> list_or_empty(storage::Connection& conn, std::string_view kind) {
  auto listed = workspace_database::list_records(conn, kind);
  return listed ? std::move(*listed) : std::vector<Value>{};
}

bool same_file(const Value& recorder_file, const transport::DeviceFile& file) {
  auto stored = batches::device_file_from_json(recorder_file);
  return stored && stored->directory == file.directory && stored->name == file.name &&
         stored->size_bytes == file.size_bytes && stored->duration_sec == file.duration_sec;
}

// The imported recording still stands for this recorder file.
bool still_synced(const Value& record, const std::optional<Value>& recording, std::string_view device_id,
                  std::string_view identity, const transport::DeviceFile& file) {
  if (!recording || !json::member(record, "playable_sha256").is_string()) return false;
  const Value& deleted = json::member(*recording, "deleted_at");
  if (!deleted.is_null()) return false;
  if (json::text_is(json::member(*recording, "status"), "trashed")) return false;
  const bool same_source = json::text_is(json::member(*recording, "recorder_source_identity"), identity);
  const bool same_manual = json::is_true(json::member(record, "manual_only")) &&
                           json::text_is(json::member(*recording, "recorder_device_id"), device_id) &&
                           same_file(json::member(*recording, "recorder_file"), file);
  if (!same_source && !same_manual) return false;
  return json::member(*recording, "recorder_source_sha256") == json::member(record, "playable_sha256");
}

Value transcription_status_of(const Value& recording) {
  if (json::is_true(json::member(recording, "asr_complete"))) return "completed";
  const Value& status = json::member(recording, "status");
  if (const auto s = json::as_string(status); s && (*s == "failed" || *s == "cancelled" || pipeline::is_busy_status(*s)))
    return status;
  return json::member(recording, "recorder_transcription_state");
}

}  // namespace

std::optional<std::string> manual_source_key(std::string_view device_id, const transport::DeviceFile& file) {
  if (device_id.empty() || file.directory.empty() || file.name.empty()) return std::nullopt;
  const Value key = Value::array({std::string(device_id), file.directory, file.name, optional_number(file.size_bytes),
                                  optional_number(file.duration_sec)});
  return "manual:" + core::sha256_hex(key.dump());
}

std::vector<Value> history_records_for_source(const std::vector<Value>& history, std::string_view device_id,
                                              std::string_view identity) {
  std::vector<Value> out;
  for (const auto& record : history)
    if (json::text_is(json::member(record, "device_id"), device_id) &&
        json::text_is(json::member(record, "source_identity"), identity))
      out.push_back(record);
  return out;
}

SyncResultViews unbuilt_sync_result_views() {
  SyncResultViews views;
  views.saved_copy = [](std::string_view, const Value&, const Value&, std::string_view, const transport::DeviceFile&,
                        std::string_view) -> core::Result<Value> {
    return core::pending("subsystem 23: external_recorder::sync::saved_copy_view");
  };
  views.completed_result = [](std::string_view, const transport::DeviceFile&, std::string_view,
                              const std::vector<Value>&) -> core::Result<Value> {
    return core::pending("subsystem 23: external_recorder::sync::completed_result_view");
  };
  return views;
}

Value read_sync_records(RecorderService& service, storage::Connection& conn, std::optional<std::string_view> device_id,
                        const Value& excluded, const Value& canceled, const SyncResultViews& views) {
  Value rows = Value::array();
  if (!device_id) return rows;
  const Value live = service.live_state_copy();
  const std::string session = json::member_text(live, "session_id");
  const auto linked_sources = service.linked_sources();

  std::vector<Value> history = list_or_empty(conn, kHistoryKind);
  for (auto& record : list_or_empty(conn, kManualResultKind)) history.push_back(std::move(record));

  const Value& files = json::member(live, "files");
  if (!files.is_array()) return rows;
  for (const Value& entry : files) {
    auto file = batches::device_file_from_json(entry);
    if (!file) continue;
    auto identity = batches::recorder_source_key(*device_id, *file);
    if (!identity) identity = manual_source_key(*device_id, *file);
    if (!identity) continue;
    std::optional<std::string> linked;
    if (auto it = linked_sources.find({*identity, session}); it != linked_sources.end()) linked = it->second;
    const auto related = history_records_for_source(history, *device_id, *identity);
    const Value* matching = nullptr;
    if (linked)
      for (const auto& record : related)
        if (json::text_is(json::member(json::member(record, "source_copy"), "sha256"), *linked)) {
          matching = &record;
          break;
        }

    Value row = Value::object();
    row["identity"] = *identity;
    row["name"] = file->name;
    row["directory"] = file->directory;
    row["size_bytes"] = optional_number(file->size_bytes);
    row["duration_sec"] = optional_number(file->duration_sec);
    row["source_sha256"] = linked ? Value(*linked) : Value(nullptr);
    row["memo_id"] = nullptr;
    row["folder_id"] = nullptr;

    if (matching) {
      const std::string memo_id = json::member_text(*matching, "memo_id");
      std::optional<Value> recording;
      if (!memo_id.empty())
        if (auto loaded = workspace_database::load_record(conn, "memo", memo_id)) recording = std::move(*loaded);
      if (!memo_id.empty() && still_synced(*matching, recording, *device_id, *identity, *file)) {
        row["state"] = "synced";
        row["memo_id"] = memo_id;
        auto saved = views.saved_copy ? views.saved_copy(memo_id, *matching, *recording, *device_id, *file, *identity)
                                      : core::Result<Value>(Value(nullptr));
        row["saved_copy"] = saved ? std::move(*saved) : Value(nullptr);
        row["folder_id"] = json::member_text(*recording, "folder_id");
        row["transcription_status"] = transcription_status_of(*recording);
        row["transcription_error"] = json::member(*recording, "error");
        row["summary_status"] = json::member(*recording, "recorder_summary_state");
      } else {
        row["state"] = "synced_missing";
      }
      rows.push_back(std::move(row));
      continue;
    }

    std::string state;
    const Value& exclusion = json::member(excluded, *identity);
    const Value& cancellation = json::member(canceled, *identity);
    const Value* marked = exclusion.is_object() ? &exclusion : cancellation.is_object() ? &cancellation : nullptr;
    if (marked) {
      const Value& stored = json::member(*marked, "source_sha256");
      if (!stored.is_string() || !linked) {
        state = "source_unverified";
      } else if (stored.get_ref<const std::string&>() == *linked) {
        state = marked == &exclusion ? "excluded" : "canceled";
      } else {
        state = "source_changed";
      }
    } else if (related.empty()) {
      continue;
    } else {
      state = linked ? "source_changed" : "source_unverified";
    }
    row["state"] = state;
    if (state == "source_unverified" && !linked && views.completed_result)
      if (auto completed = views.completed_result(*device_id, *file, *identity, related); completed && !completed->is_null())
        row["completed_result"] = std::move(*completed);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace external_recorder::sync
