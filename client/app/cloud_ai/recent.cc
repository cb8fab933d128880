/*
 * Reads the recorder's recent list through the workspace database's brief reader, capped at three.
 */
#include "cloud_ai/recent.h"

#include "workspace_database/recent_recordings.h"

namespace cloud_ai {

core::Result<std::vector<core::json::Value>> live_recording_metas(workspace_database::SnapshotTarget db) {
  return workspace_database::read_recent_recording_briefs(db, 3);
}

}  // namespace cloud_ai
