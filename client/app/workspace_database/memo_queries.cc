/*
 * Answers questions about memos with SQL over `memo_meta`, picking members out of its JSON text,
 * and removes links to a memo from the `merged_into` lists of others. The statements stand first
 * as constants; each function binds its parameters and then steps, and the yes/no checks and id
 * lists share two helpers for reading rows. No state is kept here beyond the connection and its
 * statement cache. The statements differ on purpose in which rows they hide: some skip purging
 * memos only, some trashed ones too, so look at the `purging` and `deleted_at` tests before
 * reusing one.
 */
#include "workspace_database/memo_queries.h"

#include "workspace_database/column_reads.h"
#include "workspace_database/memo_store.h"

namespace storage {
namespace {

namespace col = workspace_database::columns;
using core::json::Value;

// Walks from the given ids down through `merge_sources` and asks whether every memo reached still
// exists and is not purging. `UNION` drops ids already seen, so a cycle such as a -> b -> a ends.
// Trashed memos count as present. With ids ["a"], where a lists b and b has no row, the left join
// yields a null `memo.id` and the answer is 0; an empty list gives 1.
constexpr std::string_view kMergeSourcesPresentSql = R"sql(WITH RECURSIVE sources(id) AS (
    SELECT value FROM json_each(?1)
    UNION
    SELECT json_extract(link.value, '$.memo_id') FROM sources
    JOIN memo_meta AS memo ON memo.id = sources.id
    JOIN json_each(memo.meta_json, '$.merge_sources') AS link
    WHERE json_type(link.value, '$.memo_id') = 'text'
)
SELECT NOT EXISTS(
    SELECT 1 FROM sources
    LEFT JOIN memo_meta AS memo ON memo.id = sources.id
    WHERE memo.id IS NULL OR memo.purging = 1
))sql";

// Same walk over merge sources, but stricter: a trashed memo anywhere in the lineage makes the
// answer 0. The second half checks the referenced summaries, which must belong to the very memo
// named beside them and not be deleted. A reference with a null `summary_id` is checked for its
// memo alone; one without a `memo_id` joins to no memo and so fails the first half.
constexpr std::string_view kHistoryReferencesSql = R"sql(WITH RECURSIVE
    refs(memo_id, summary_id) AS (
        SELECT json_extract(value, '$.memo_id'), json_extract(value, '$.summary_id')
        FROM json_each(?1)
    ),
    lineage(id) AS (
        SELECT memo_id FROM refs
        UNION
        SELECT json_extract(link.value, '$.memo_id') FROM lineage
        JOIN memo_meta AS memo ON memo.id = lineage.id
        JOIN json_each(memo.meta_json, '$.merge_sources') AS link
        WHERE json_type(link.value, '$.memo_id') = 'text'
    )
SELECT NOT EXISTS(
    SELECT 1 FROM lineage
    LEFT JOIN memo_meta AS memo ON memo.id = lineage.id
    WHERE memo.id IS NULL OR memo.deleted_at IS NOT NULL OR memo.purging = 1
)
AND NOT EXISTS(
    SELECT 1 FROM refs
    LEFT JOIN summary_documents AS doc
        ON doc.memo_id = refs.memo_id AND doc.id = refs.summary_id
    WHERE refs.summary_id IS NOT NULL
      AND (doc.id IS NULL OR json_extract(doc.payload, '$.deleted_at') IS NOT NULL)
))sql";

// Only memos that `trash_merge_edges` lists as sources of the owner are visited, so those edges
// must still be there when this runs. The inner `json()` makes `json_set` store an array and not a
// string holding one. For owner m, ["x","m","y"] becomes ["x","y"]. The `EXISTS` test keeps memos
// that don't name the owner unwritten; without it, one lacking `merged_into` would gain an empty
// array.
constexpr std::string_view kRemoveMergedIntoFromSourcesSql =
    R"sql(UPDATE memo_meta SET meta_json = json_set(meta_json, '$.merged_into', json((
    SELECT json_group_array(link.value)
    FROM json_each(memo_meta.meta_json, '$.merged_into') AS link
    WHERE link.value != ?1
)))
WHERE id IN (SELECT source FROM trash_merge_edges WHERE owner = ?1)
  AND EXISTS(SELECT 1 FROM json_each(memo_meta.meta_json, '$.merged_into') WHERE value = ?1))sql";

constexpr std::string_view kMergeClaimSql = R"sql(SELECT json_extract(payload, '$.memo_id')
FROM records
WHERE kind = 'merge_claim' AND id = ?1)sql";

// `json_type` = 'true' accepts only the JSON boolean, not 1 or the text "true". Trashed memos can
// be found too, and when several carry the request id the one with the highest `seq` wins.
constexpr std::string_view kMergedByRequestSql = R"sql(SELECT id
FROM memo_meta
WHERE purging IS NOT 1
  AND json_type(meta_json, '$.merged') = 'true'
  AND json_extract(meta_json, '$.merge_request_id') = ?1
ORDER BY seq DESC
LIMIT 1)sql";

// A null ?2 switches the hash test off, so the rows are then candidates with any hash or none;
// `find_recorder_source_memo` makes the final choice.
constexpr std::string_view kRecorderSourceSql = R"sql(SELECT id, meta_json
FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND recorder_source_identity IS NOT NULL
  AND recorder_source_identity = ?1
  AND (?2 IS NULL OR recorder_source_sha256 = ?2)
ORDER BY seq DESC)sql";

// Here the hash must match: a memo without one is never listed. `COALESCE` on `status` matters
// because NULL != 'trashed' is NULL, which would drop memos that have no status.
constexpr std::string_view kRecorderSourcePathsSql = R"sql(SELECT id, json_extract(meta_json, '$.source_path')
FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND COALESCE(status, '') != 'trashed'
  AND json_type(meta_json, '$.source_path') = 'text'
  AND recorder_source_identity = ?1
  AND recorder_source_sha256 = ?2
ORDER BY seq DESC)sql";

// `IS NOT` treats a missing member as a plain difference, so memos without `processing_stopped` or
// a diarization state stay in the list. With != they would compare as NULL and vanish. The
// `speaker_stage` test works the other way: a memo lacking it is left out.
constexpr std::string_view kWaitingForSpeakersSql = R"sql(SELECT id FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND json_type(meta_json, '$.processing_stopped') IS NOT 'true'
  AND json_type(meta_json, '$.merged') = 'true'
  AND status = 'waiting_speakers'
  AND json_extract(meta_json, '$.speaker_diarization.state') IS NOT 'complete'
  AND json_extract(meta_json, '$.recorder_reconstruction.speaker_stage') IN ('pending', 'waiting_for_model')
ORDER BY seq DESC)sql";

// Gathers the qualified timings of a device's other memos, trashed ones included, in no set order.
// The version is compared as text, so one stored as a JSON number never equals ?3. Only `secs` is
// sure to be a number; the two durations may be null.
constexpr std::string_view kCaptureTimingsSql = R"sql(SELECT json_extract(meta_json, '$.recorder_capture_timing.secs'),
       json_extract(meta_json, '$.duration'),
       json_extract(meta_json, '$.recorder_file.duration_sec')
FROM memo_meta
WHERE id != ?1
  AND purging IS NOT 1
  AND recorder_device_id = ?2
  AND json_type(meta_json, '$.recorder_capture_timing.qualified') = 'true'
  AND json_extract(meta_json, '$.recorder_capture_timing.qualification.version') = ?3
  AND json_type(meta_json, '$.recorder_capture_timing.secs') IN ('integer', 'real'))sql";

constexpr std::string_view kSilenceFilteredDeviceSql = R"sql(SELECT id FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND recorder_device_id = ?1
  AND json_extract(meta_json, '$.recorder_silence.state') = 'filtered'
ORDER BY seq DESC)sql";

constexpr std::string_view kSilenceFilteredAllSql = R"sql(SELECT id FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND json_extract(meta_json, '$.recorder_silence.state') = 'filtered'
ORDER BY seq DESC)sql";

// Trashed memos still count here, unlike in the folder and memo statements below, so a listed
// device may turn out to have no folders. The 'text' test also keeps a null device out of the
// result.
constexpr std::string_view kReconstructionDevicesSql = R"sql(SELECT DISTINCT recorder_device_id AS device_id
FROM memo_meta
WHERE purging IS NOT 1
  AND json_type(meta_json, '$.recorder_device_id') = 'text'
  AND json_type(meta_json, '$.recorder_reconstruction_intent.enabled') = 'true'
  AND json_type(meta_json, '$.recorder_reconstruction.retry_blocked') IS NOT 'true'
  AND json_extract(meta_json, '$.recorder_reconstruction.state') IN ('preparing', 'pending', 'claimed')
ORDER BY device_id)sql";

// Memos whose `folder_id` is not text give no row here, so work outside folders does not show up
// in this list.
constexpr std::string_view kReconstructionFoldersSql = R"sql(SELECT DISTINCT folder_id
FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND recorder_device_id = ?1
  AND json_type(meta_json, '$.folder_id') = 'text'
  AND json_type(meta_json, '$.recorder_reconstruction_intent.enabled') = 'true'
  AND json_type(meta_json, '$.recorder_reconstruction.retry_blocked') IS NOT 'true'
  AND json_extract(meta_json, '$.recorder_reconstruction.state') IN ('preparing', 'pending', 'claimed')
ORDER BY folder_id)sql";

// A memo whose `folder_id` is not text is compared by the fallback value and not as NULL, which
// lets it match ?2 at all. `retry_blocked` is not tested, so this can return memos that the device
// and folder lists pass over.
constexpr std::string_view kReconstructionFolderMemosSql = R"sql(SELECT id FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND recorder_device_id = ?1
  AND COALESCE(CASE WHEN json_type(meta_json, '$.folder_id') = 'text'
                    THEN folder_id ELSE '' END, '') = ?2
  AND json_type(meta_json, '$.recorder_reconstruction_intent.enabled') = 'true'
  AND json_extract(meta_json, '$.recorder_reconstruction.state') IN ('preparing', 'pending', 'claimed')
ORDER BY seq DESC)sql";

// Takes memos with either a source identity or a device id that are not stopped and not in one of
// the active states. Each `COALESCE` keeps memos that have no such state yet, since a bare NULL
// comparison would exclude them.
constexpr std::string_view kRecorderMemosForAiSql = R"sql(SELECT id FROM memo_meta
WHERE purging IS NOT 1
  AND deleted_at IS NULL
  AND json_type(meta_json, '$.processing_stopped') IS NOT 'true'
  AND COALESCE(status, '') NOT IN ('queued', 'checking', 'transcribing', 'diarizing', 'summarizing')
  AND COALESCE(json_extract(meta_json, '$.recorder_silence.state'), '') != 'filtered'
  AND COALESCE(json_extract(meta_json, '$.recorder_reconstruction.state'), '') != 'preparing'
  AND (recorder_source_identity IS NOT NULL OR recorder_device_id IS NOT NULL)
ORDER BY seq DESC)sql";

// `julianday` compares moments, not text, so 10:00+02:00 and 08:00Z on the same day are equal. The
// cutoff is inclusive. With a null cutoff, or a `deleted_at` that SQLite can't read as a time, the
// comparison is NULL and only rows already marked purging qualify.
constexpr std::string_view kPurgeCandidatesSql = R"sql(SELECT seq, id FROM memo_meta
WHERE seq > ?1 AND (
    purging = 1
    OR (deleted_at IS NOT NULL AND julianday(deleted_at) <= julianday(?3))
)
ORDER BY seq ASC LIMIT ?2)sql";

// Looks at every row, so a trashed or purging memo still occupies its source name.
constexpr std::string_view kSourceNameSql = "SELECT EXISTS(SELECT 1 FROM memo_meta WHERE source_name = ?1)";

// The one-row boolean answer of a check.
core::Result<bool> single_boolean(Statement& stmt) {
  // The checks are bare `SELECT EXISTS` or `NOT EXISTS` expressions, which give one row even over
  // empty tables; no row at all is therefore an error and not false.
  if (!TRY(stmt.step())) return core::fail(col::kNoRowText);
  return col::boolean(stmt, 0);
}

// Reads column 0 of every remaining row, so parameters must be bound before the call. A failed
// step or read returns the error and drops the ids gathered so far.
core::Result<std::vector<std::string>> id_column(Statement& stmt) {
  std::vector<std::string> ids;
  while (TRY(stmt.step())) ids.push_back(TRY(col::text(stmt, 0)));
  return ids;
}

// Packs a list of any length into one JSON parameter for `json_each`, so the SQL text stays
// constant and the statement can be cached.
Value string_array(const std::vector<std::string>& ids) {
  Value array = Value::array();
  for (const auto& id : ids) array.push_back(id);
  return array;
}

}  // namespace

core::Result<bool> merge_sources_present(Connection& conn, const std::vector<std::string>& ids) {
  Statement stmt = TRY(conn.prepare_cached(kMergeSourcesPresentSql));
  TRY(stmt.bind_text(1, core::json::write_compact(string_array(ids))));
  return single_boolean(stmt);
}

core::Result<bool> history_references_available(Connection& conn, std::string_view references) {
  Statement stmt = TRY(conn.prepare_cached(kHistoryReferencesSql));
  TRY(stmt.bind_text(1, references));
  return single_boolean(stmt);
}

// Removes `memo_id` from `merged_into` in every memo by a full scan, without relying on
// `trash_merge_edges`, and returns whether a row with that id exists, not whether anything
// changed. No transaction is opened here: if an update fails midway, undoing the earlier ones is
// up to the caller's transaction.
core::Result<bool> remove_merged_into_references(Connection& conn, std::string_view memo_id) {
  bool seen = false;
  std::vector<std::pair<std::string, std::string>> rewrites;
  {
    // The scan ends and its statement is released before the first update, because changing rows
    // of a table while a SELECT walks it leaves open what that SELECT will still see.
    Statement scan = TRY(conn.prepare_cached("SELECT id, meta_json FROM memo_meta"));
    while (TRY(scan.step())) {
      std::string id = TRY(col::text(scan, 0));
      std::string meta_text = TRY(col::text(scan, 1));
      // Noted before parsing, so a memo with unreadable JSON still counts as existing.
      if (id == memo_id) seen = true;
      auto meta = parse_json_lenient(meta_text);
      if (!meta || !meta->is_object()) continue;
      auto it = meta->find("merged_into");
      if (it == meta->end() || !it->is_array()) continue;
      size_t before = it->size();
      Value kept = Value::array();
      for (Value& element : *it) {
        // Only strings equal to the id are dropped; elements of other types are carried over as
        // they are.
        if (element.is_string() && element.get_ref<const std::string&>() == memo_id) continue;
        kept.push_back(std::move(element));
      }
      // Unchanged lists cause no write. The elements have been moved out of `meta` by now, which
      // does no harm as it is discarded here.
      if (kept.size() == before) continue;
      *it = std::move(kept);
      rewrites.emplace_back(std::move(id), core::json::write_compact(*meta));
    }
  }
  for (const auto& [id, text] : rewrites) {
    Statement update = TRY(conn.prepare_cached("UPDATE memo_meta SET meta_json = ?1 WHERE id = ?2"));
    TRY(update.bind_text(1, text));
    TRY(update.bind_text(2, id));
    TRY(update.execute());
  }
  return seen;
}

// The narrower counterpart of `remove_merged_into_references`: one statement, limited to the memos
// that the edges name, with no word on whether anything matched.
core::Status remove_merged_into_from_sources(Connection& conn, std::string_view owner_id) {
  Statement stmt = TRY(conn.prepare(kRemoveMergedIntoFromSourcesSql));
  TRY(stmt.bind_text(1, owner_id));
  TRY(stmt.execute());
  return {};
}

core::Result<std::optional<std::string>> merge_claim_memo_id(Connection& conn, std::string_view claim_id) {
  Statement stmt = TRY(conn.prepare(kMergeClaimSql));
  TRY(stmt.bind_text(1, claim_id));
  // An unknown claim is an empty result, not an error.
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return col::optional_text(stmt, 0);
}

core::Result<std::optional<std::string>> find_merged_memo_by_request(Connection& conn, std::string_view request_id) {
  Statement stmt = TRY(conn.prepare(kMergedByRequestSql));
  TRY(stmt.bind_text(1, request_id));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(col::text(stmt, 0)));
}

// Purging and trashed memos are loaded as well, since only the id is tested.
core::Result<Value> load_memo_meta_value(Connection& conn, std::string_view memo_id) {
  auto read = [&]() -> core::Result<std::string> {
    Statement stmt = TRY(conn.prepare("SELECT meta_json FROM memo_meta WHERE id = ?1"));
    TRY(stmt.bind_text(1, memo_id));
    if (!TRY(stmt.step())) return core::fail(col::kNoRowText);
    return col::text(stmt, 0);
  };
  auto text = read();
  // Every failure of the read, from preparing the statement to a missing row, is reported as this
  // one error. A parse failure below keeps its own.
  if (!text) return core::fail(std::string(kRecordingNotFound));
  return parse_stored_json(*text);
}

core::Result<std::optional<std::string>> find_recorder_source_memo(Connection& conn, std::string_view identity,
                                                                   const Value& sha256) {
  Statement stmt = TRY(conn.prepare_cached(kRecorderSourceSql));
  TRY(stmt.bind_text(1, identity));
  if (sha256.is_string()) {
    TRY(stmt.bind_text(2, sha256.get_ref<const std::string&>()));
  } else {
    TRY(stmt.bind_null(2));
  }
  // The statement narrows; the decision is made on the parsed meta, so a null hash matches only
  // memos without one.
  while (TRY(stmt.step())) {
    std::string id = TRY(col::text(stmt, 0));
    std::string meta_text = TRY(col::text(stmt, 1));
    // Text that fails to parse ends the whole search with an error, even if an older row would
    // have matched.
    Value meta = TRY(parse_stored_json(meta_text));
    using core::json::member;
    if (!member(meta, "deleted_at").is_null()) continue;
    const Value& stored_identity = member(meta, "recorder_source_identity");
    if (!stored_identity.is_string() || stored_identity.get_ref<const std::string&>() != identity) continue;
    // With a null `sha256` the SQL let every hash through; a memo storing "ab" is rejected here,
    // and the search moves on to the next older one.
    if (!core::json::strict_equal(member(meta, "recorder_source_sha256"), sha256)) continue;
    return std::optional<std::string>(std::move(id));
  }
  return std::optional<std::string>();
}

core::Result<std::vector<MemoSourcePath>> list_recorder_source_memo_paths(Connection& conn, std::string_view identity,
                                                                          std::string_view sha256) {
  Statement stmt = TRY(conn.prepare_cached(kRecorderSourcePathsSql));
  TRY(stmt.bind_text(1, identity));
  TRY(stmt.bind_text(2, sha256));
  std::vector<MemoSourcePath> rows;
  while (TRY(stmt.step())) {
    // One by one: a failure returning from inside a braced list would not destroy what it built.
    std::string id = TRY(col::text(stmt, 0));
    std::string path = TRY(col::text(stmt, 1));
    rows.push_back({std::move(id), std::move(path)});
  }
  return rows;
}

core::Result<std::vector<std::string>> list_merged_memos_waiting_for_speakers(Connection& conn) {
  Statement stmt = TRY(conn.prepare_cached(kWaitingForSpeakersSql));
  return id_column(stmt);
}

core::Result<std::vector<CaptureTimingRow>> list_device_capture_timings(Connection& conn, std::string_view exclude_id,
                                                                        std::string_view device_id,
                                                                        std::string_view qualification_version) {
  Statement stmt = TRY(conn.prepare_cached(kCaptureTimingsSql));
  TRY(stmt.bind_text(1, exclude_id));
  TRY(stmt.bind_text(2, device_id));
  TRY(stmt.bind_text(3, qualification_version));
  std::vector<CaptureTimingRow> rows;
  while (TRY(stmt.step())) {
    // Null durations are passed on as empty values, so the caller has to choose among the three.
    rows.push_back({TRY(col::optional_number(stmt, 0)), TRY(col::optional_number(stmt, 1)),
                    TRY(col::optional_number(stmt, 2))});
  }
  return rows;
}

core::Result<std::vector<std::string>> list_silence_filtered_memos(Connection& conn, std::string_view device_id) {
  // An empty device id means all devices, which also brings in memos that have no device id.
  if (device_id.empty()) {
    Statement stmt = TRY(conn.prepare_cached(kSilenceFilteredAllSql));
    return id_column(stmt);
  }
  Statement stmt = TRY(conn.prepare_cached(kSilenceFilteredDeviceSql));
  TRY(stmt.bind_text(1, device_id));
  return id_column(stmt);
}

core::Result<std::vector<std::string>> list_reconstruction_devices(Connection& conn) {
  Statement stmt = TRY(conn.prepare_cached(kReconstructionDevicesSql));
  return id_column(stmt);
}

core::Result<std::vector<std::string>> list_reconstruction_folders(Connection& conn, std::string_view device_id) {
  Statement stmt = TRY(conn.prepare_cached(kReconstructionFoldersSql));
  TRY(stmt.bind_text(1, device_id));
  return id_column(stmt);
}

core::Result<std::vector<std::string>> list_reconstruction_folder_memos(Connection& conn, std::string_view device_id,
                                                                        std::string_view folder_id) {
  Statement stmt = TRY(conn.prepare_cached(kReconstructionFolderMemosSql));
  TRY(stmt.bind_text(1, device_id));
  TRY(stmt.bind_text(2, folder_id));
  return id_column(stmt);
}

core::Result<std::vector<std::string>> list_recorder_memos_for_ai(Connection& conn) {
  Statement stmt = TRY(conn.prepare_cached(kRecorderMemosForAiSql));
  return id_column(stmt);
}

// Pages by key: pass the last `seq` received as the next `after_seq`. Unlike an offset, this skips
// nothing when rows of an earlier page have been deleted in between, and a candidate that could
// not be removed is not met again in the same pass.
core::Result<std::vector<PurgeCandidate>> list_purge_candidates(Connection& conn, int64_t after_seq, int64_t limit,
                                                                const std::optional<std::string>& cutoff) {
  Statement stmt = TRY(conn.prepare_cached(kPurgeCandidatesSql));
  TRY(stmt.bind_int64(1, after_seq));
  TRY(stmt.bind_int64(2, limit));
  if (cutoff) {
    TRY(stmt.bind_text(3, *cutoff));
  } else {
    // Binding null is what turns the age rule off.
    TRY(stmt.bind_null(3));
  }
  std::vector<PurgeCandidate> rows;
  while (TRY(stmt.step())) rows.push_back({TRY(col::int64(stmt, 0)), TRY(col::text(stmt, 1))});
  return rows;
}

core::Result<bool> memo_exists_with_source_name(Connection& conn, std::string_view source_name) {
  Statement stmt = TRY(conn.prepare(kSourceNameSql));
  TRY(stmt.bind_text(1, source_name));
  return single_boolean(stmt);
}

}  // namespace storage
