#pragma once
// The latest memos that carry a recording: the recorder's "recent" list and the cloud AI's brief
// entries of it.
#include <cstddef>
#include <source_location>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/read_snapshots.h"

namespace workspace_database {

// Memos not being purged, not deleted, whose metadata holds a "recording" object: newest first by
// creation time, then by sequence number; each as its whole metadata object. Runs on a pooled read
// connection with the writer as fallback; a thread that holds a connection already gets
// "read_pool_reentrant_guard".
core::Result<std::vector<core::json::Value>> read_recent_recordings(
    SnapshotTarget db, size_t limit = 3, std::source_location site = std::source_location::current());

// The same memos, each as its brief {id, title, duration, folder_id}.
core::Result<std::vector<core::json::Value>> read_recent_recording_briefs(
    SnapshotTarget db, size_t limit = 3, std::source_location site = std::source_location::current());

}  // namespace workspace_database
