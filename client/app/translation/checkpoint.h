#pragma once
// The running job's checkpoint lives in the record itself: `work_checkpoint` holds the token, the
// source hash, the model and every finished segment. Each segment is appended to it as an item of
// the record store (one row, one commit) and the record reads back whole. Earlier versions kept
// the segments as rows of a table of the job's own; a job resumes from those rows once and then
// drops them, and a purge drops them too. No row is written there any more.
//
// Stateless; runs on the caller's connection. Writes need the writer lock.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace translation {

// The rows an earlier version kept for the record under the token, in order; none when that
// version never ran here.
core::Result<std::vector<core::json::Value>> load_checkpoint_segments(storage::Connection& conn,
                                                                      std::string_view translation_id,
                                                                      std::string_view token);
// Every row of the record, of any token (nothing to do without the table).
core::Status clear_checkpoint_segments(storage::Connection& conn, std::string_view translation_id);

// What the token compare of a checkpoint needs to know: whether anything at all was written to
// the database since the last look. Unchanged means the record and the memo are as they were.
class DatabaseChangeWatch {
 public:
  // Notes the database's state now.
  void note(storage::Connection& conn);
  bool unchanged(storage::Connection& conn) const;

 private:
  static int64_t other_connections_version(storage::Connection& conn);
  bool noted_ = false;
  int64_t own_changes_ = 0;
  int64_t data_version_ = 0;
};

}  // namespace translation
