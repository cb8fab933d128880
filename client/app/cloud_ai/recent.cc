#include "cloud_ai/recent.h"

#include "workspace_database/recent_recordings.h"

namespace cloud_ai {

core::Result<std::vector<core::json::Value>> live_recording_metas(workspace_database::SnapshotTarget db) {
  std::vector<core::json::Value> metas = TRY(workspace_database::read_recent_recordings(db, 3));
  std::vector<core::json::Value> entries;
  entries.reserve(metas.size());
  for (const core::json::Value& meta : metas) {
    core::json::Value entry = core::json::Value::object();
    for (const char* key : {"id", "title", "duration", "folder_id"}) entry[key] = core::json::member(meta, key);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace cloud_ai
