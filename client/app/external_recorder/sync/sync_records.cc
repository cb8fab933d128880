#include "external_recorder/sync/sync_records.h"

#include "core/digest.h"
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

// Each kind on its own: unreadable manual results leave the history counted.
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
  return "manual:" + core::sha256_hex(batches::source_identity_text(device_id, file));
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

namespace {

bool sync_hex64_text(const Value& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 64) return false;
  return v.get_ref<const std::string&>().find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

Value sync_listed_file_json(const transport::DeviceFile& file) {
  return Value{{"id", file.id},
               {"directory", file.directory},
               {"name", file.name},
               {"size_bytes", optional_number(file.size_bytes)},
               {"duration_sec", optional_number(file.duration_sec)}};
}

}  // namespace

Value saved_copy_projection(std::string_view memo_id, const Value& record, const Value& recording,
                            std::string_view device_id, const transport::DeviceFile& file, std::string_view identity) {
  const Value& manual = json::member(record, "manual_only");
  return Value{{"memo_id", std::string(memo_id)},
               {"playable_sha256", json::member(recording, "recorder_source_sha256")},
               {"source_identity", std::string(identity)},
               {"device_id", std::string(device_id)},
               {"manual_only", manual.is_boolean() && manual.get<bool>()},
               {"file", sync_listed_file_json(file)}};
}

std::optional<Value> saved_copy_status(storage::Connection& conn, std::string_view device_id,
                                       const transport::DeviceFile& file, std::string_view identity,
                                       const std::vector<Value>& records) {
  if (records.empty()) return std::nullopt;
  const Value& first = records.front();
  const Value& memo_id = json::member(first, "memo_id");
  if (!memo_id.is_string() || memo_id.get_ref<const std::string&>().empty()) return std::nullopt;
  const Value& source_sha = json::member(json::member(first, "source_copy"), "sha256");
  const Value& playable = json::member(first, "playable_sha256");
  if (!sync_hex64_text(source_sha) || !sync_hex64_text(playable)) return std::nullopt;
  for (const Value& record : records) {
    if (json::member(json::member(record, "source_copy"), "sha256") != source_sha ||
        json::member(record, "playable_sha256") != playable || json::member(record, "memo_id") != memo_id)
      return std::nullopt;
    if (!same_file(json::member(record, "file"), file)) return std::nullopt;
  }
  const std::string id = memo_id.get<std::string>();
  auto loaded = workspace_database::load_record(conn, "memo", id);
  if (!loaded) return Value{{"status", "imported"}, {"available", false}};
  const Value& recording = *loaded;
  const bool bound = json::text_is(json::member(recording, "recorder_source_identity"), identity) ||
                     (json::is_true(json::member(first, "manual_only")) &&
                      json::text_is(json::member(recording, "recorder_device_id"), device_id) &&
                      same_file(json::member(recording, "recorder_file"), file));
  if (!bound || json::member(recording, "recorder_source_sha256") != playable) return std::nullopt;
  if (!json::member(recording, "deleted_at").is_null() || json::text_is(json::member(recording, "status"), "trashed"))
    return Value{{"status", "imported"}, {"available", false}};
  const Value& folder = json::member(recording, "folder_id");
  return Value{{"status", "imported"},
               {"available", true},
               {"folder_id", folder.is_string() ? folder : Value("")},
               {"saved_copy", saved_copy_projection(id, first, recording, device_id, file, identity)},
               {"transcription_status", transcription_status_of(recording)},
               {"transcription_error", json::member(recording, "error")},
               {"summary_status", json::member(recording, "recorder_summary_state")}};
}

SyncResultViews sync_result_views(storage::Connection& conn) {
  SyncResultViews views;
  views.saved_copy = [](std::string_view memo_id, const Value& record, const Value& recording, std::string_view device_id,
                        const transport::DeviceFile& file, std::string_view identity) -> core::Result<Value> {
    return saved_copy_projection(memo_id, record, recording, device_id, file, identity);
  };
  views.completed_result = [&conn](std::string_view device_id, const transport::DeviceFile& file,
                                   std::string_view identity, const std::vector<Value>& related) -> core::Result<Value> {
    auto status = saved_copy_status(conn, device_id, file, identity, related);
    if (!status) return Value(nullptr);
    Value result = std::move(*status);
    result["memo_id"] = json::member(related.front(), "memo_id");
    return result;
  };
  return views;
}

Value read_sync_records(RecorderService& service, storage::Connection& conn, std::optional<std::string_view> device_id,
                        const Value& excluded, const Value& canceled) {
  return read_sync_records(service, conn, device_id, excluded, canceled, sync_result_views(conn));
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
