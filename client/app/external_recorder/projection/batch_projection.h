#pragma once
// The recorder view as the front end sees it: a copy of the live state completed with the stored
// batches (with each imported item's processing state taken from its recording), the
// reconstruction counts and conversations per device, and the fixed capability statements.
// Nothing here writes; every publication recomputes it from what the sources hold now.
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace external_recorder::projection {

inline constexpr const char* kLegacyQueueNoticeText =
    "Preserved unfinished transfers require Continue in Transfers. New recordings can still sync automatically.";

// What one projection reads, each copied under its own lock by the caller.
struct ProjectionSources {
  core::json::Value document;             // the cached management document
  core::json::Value destination;          // the recorder library's path, or null
  bool reconstruction_running = false;
  bool manual_pause_active = false;
  core::json::Value preferences;          // the trusted device's sync preferences
  // The workspace read: none when no connection could be had; rows none when they could not be
  // read (the sync records may still be there).
  struct WorkspaceRead {
    std::optional<std::vector<core::json::Value>> rows;  // newest first
    core::json::Value sync_records = core::json::Value::array();
  };
  std::shared_ptr<const WorkspaceRead> workspace;
};

core::json::Value project_batch_status(core::json::Value snapshot, const ProjectionSources& sources);

// The light summary rows of every recording not being purged, newest first, in one query.
core::Result<std::vector<core::json::Value>> read_recorder_view_rows(storage::Connection& conn);

}  // namespace external_recorder::projection
