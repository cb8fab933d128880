#pragma once
// The recorder's "recent" list: the three newest recordings still live in the workspace (not in
// the trash, not being purged, holding a recording), each as {id, title, duration, folder_id}.
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/read_snapshots.h"

namespace cloud_ai {

// Newest first, at most three; the first unreadable row fails the whole list.
core::Result<std::vector<core::json::Value>> live_recording_metas(workspace_database::SnapshotTarget db);

}  // namespace cloud_ai
