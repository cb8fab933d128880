/*
 * Reads the newest recordings as JSON with one query for both public functions. They differ only
 * in the row function they hand over: one yields the whole metadata object, the other a brief. The
 * query runs inside a light snapshot, which supplies the connection and receives the caller's
 * source location.
 */
#include "workspace_database/recent_recordings.h"

#include "workspace_database/row_readers.h"

namespace workspace_database {

namespace {

core::Result<std::vector<core::json::Value>> read_recent(SnapshotTarget db, size_t limit,
                                                         workspace::RowStep (*row)(storage::Statement&),
                                                         std::source_location site) {
  return light_snapshot<std::vector<core::json::Value>>(
      db,
      [limit, row](storage::Connection& conn) -> core::Result<std::vector<core::json::Value>> {
        // `IS NOT 1` also keeps rows whose purging is NULL, which `<> 1` would drop. json_type
        // gives NULL when the path is absent, so such memos fall out.
        storage::Statement stmt = TRY(conn.prepare_cached(
            "SELECT meta_json FROM memo_meta WHERE purging IS NOT 1 AND deleted_at IS NULL "
            "AND json_type(meta_json, '$.recording') = 'object' ORDER BY created_at DESC, seq DESC LIMIT ?1"));
        TRY(stmt.bind_int64(1, static_cast<int64_t>(limit)));
        // An error in one row ends the read with that error; no partial list is returned.
        std::vector<core::json::Value> out;
        while (auto value = TRY(row(stmt))) out.push_back(std::move(*value));
        return out;
      },
      site);
}

}  // namespace

core::Result<std::vector<core::json::Value>> read_recent_recordings(SnapshotTarget db, size_t limit,
                                                                    std::source_location site) {
  return read_recent(db, limit, workspace::payload_row, site);
}

core::Result<std::vector<core::json::Value>> read_recent_recording_briefs(SnapshotTarget db, size_t limit,
                                                                          std::source_location site) {
  return read_recent(db, limit, workspace::recording_brief_row, site);
}

}  // namespace workspace_database
