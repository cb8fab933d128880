#pragma once
// The running job's checkpoint, one row per finished segment beside the record. The record's
// `work_checkpoint` keeps the head (token, source hash, model) and, in records written before the
// rows existed, the segments themselves; rows continue after those. Appending a row costs the
// same for the first segment as for the three-thousandth, where rewriting the record cost the
// whole transcript each time.
//
// Stateless; runs on the caller's connection. Writes need the writer lock.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace translation {

// Idempotent.
core::Status ensure_checkpoint_table(storage::Connection& conn);
// The rows of the record written under the token, in order.
core::Result<std::vector<core::json::Value>> load_checkpoint_segments(storage::Connection& conn,
                                                                      std::string_view translation_id,
                                                                      std::string_view token);
// Every append is its own commit, so a killed process keeps it. `flush` false leaves the commit's
// flush to the disk to the next flushed commit: a power cut may then cost the appends since, a
// killed process nothing.
core::Status append_checkpoint_segment(storage::Connection& conn, std::string_view translation_id, std::string_view token,
                                       int64_t position, const core::json::Value& segment, bool flush = true);

// A flush of the disk costs more than all the bookkeeping of a segment, so the job flushes its
// checkpoint at most this often (on the job's clock); the commits in between reach the disk with
// the next flush of any writer.
inline constexpr std::chrono::milliseconds kCheckpointFlushInterval{1000};
// Every row of the record, of any token.
core::Status clear_checkpoint_segments(storage::Connection& conn, std::string_view translation_id);

// The record with its running job's rows appended to `work_checkpoint.segments`, the whole
// progress as the record used to carry it (the front end counts finished lines from it). A record
// without a checkpoint head, or a database without the rows, comes back unchanged.
core::json::Value with_checkpoint_segments(storage::Connection& conn, core::json::Value record);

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
