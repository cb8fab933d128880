/*
 * Answers the index routes for one recording: splits the path, settles the memo id and passes the
 * request to a status read, a preview, a build or a change to the index. The reads, the switch,
 * the clear and the cancel work under the writer lock taken here, while a build is handed over
 * before that lock is taken. Switching or clearing raises the recording's epoch and invalidates
 * its open runs, which is how work in progress finds out that it no longer counts.
 */
#include "cloud_index/requests.h"

#include <vector>

#include "cloud_ai/config.h"
#include "cloud_index/build.h"
#include "cloud_index/identity.h"
#include "cloud_index/status.h"
#include "core/unicode.h"
#include "workspace/router/cloud_routes.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

namespace {

// Empty pieces are kept, so the count is one more than the number of slashes:
// "cloud/indexes/m1/build" gives four segments with the memo id third, and a trailing slash adds
// an empty one. The views point into `path` and must not outlive it.
std::vector<std::string_view> index_path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Texts are bound in order to ?1, ?2 and so on, so callers list them as the statement numbers
// them.
core::Status exec_bound(storage::Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts,
                        int64_t* changed = nullptr) {
  auto stmt = TRY(conn.prepare(sql));
  int index = 1;
  for (std::string_view text : texts) TRY(stmt.bind_text(index++, text));
  const int64_t rows = TRY(stmt.execute());
  if (changed) *changed = rows;
  return {};
}

core::Result<Value> switch_retrieval(storage::Connection& conn, std::string_view memo_id, bool enabled, bool clear) {
  auto tx = TRY(storage::Transaction::begin(conn, storage::Transaction::Mode::Deferred));
  {
    // The first use stores epoch 1; each later one raises it, even if `enabled` keeps its value. A
    // build submitted at epoch 4 therefore fails check_run_current once a switch has made it 5.
    auto stmt = TRY(conn.prepare(
        "INSERT INTO cloud_index_state(memo_id,enabled,epoch) VALUES(?1,?2,1) ON CONFLICT(memo_id) DO UPDATE SET "
        "enabled=excluded.enabled,epoch=epoch+1,building_run=NULL"));
    TRY(stmt.bind_text(1, memo_id));
    TRY(stmt.bind_int64(2, enabled ? 1 : 0));
    TRY(stmt.execute());
  }
  // Once a run is invalidated, save_run_payload matches no row for it, so a worker still going
  // cannot overwrite the cancelled status. Purpose is not tested, so open question runs are
  // stopped along with builds.
  TRY(exec_bound(conn,
                 "UPDATE cloud_index_runs SET payload=json_set(payload,'$.invalidated',json('true'),'$.status','cancelled') "
                 "WHERE memo_id=?1 AND json_extract(payload,'$.status') IN ('submitted','running')",
                 {memo_id}));
  if (clear) {
    // Chunks go first because they are found through the generation rows that the next statement
    // deletes.
    TRY(exec_bound(conn,
                   "DELETE FROM cloud_index_chunks WHERE generation_id IN (SELECT id FROM cloud_index_generations WHERE "
                   "memo_id=?1)",
                   {memo_id}));
    TRY(exec_bound(conn, "DELETE FROM cloud_index_generations WHERE memo_id=?1", {memo_id}));
    TRY(exec_bound(conn, "UPDATE cloud_index_state SET active_generation=NULL WHERE memo_id=?1", {memo_id}));
  }
  TRY(tx.commit());
  return index_status(conn, memo_id);
}

core::Result<Value> index_preview(storage::Connection& conn, std::string_view memo_id) {
  const CurrentIdentity current = TRY(current_index_identity(conn, memo_id));
  const auto excerpts = TRY(source_excerpts(current.memo));
  size_t characters = 0;
  for (const auto& excerpt : excerpts) characters += core::unicode::scalar_count(excerpt.text);
  const Value status = TRY(index_status(conn, memo_id));
  const Value& binding = current.identity["binding"];
  return Value{{"memo_id", std::string(memo_id)},
               {"source_hash", member(binding, "source_hash")},
               {"source_revision", member(current.memo, "revision")},
               {"policy_hash", member(binding, "policy_hash")},
               {"redaction_enabled", member(binding, "redaction_enabled")},
               {"destination", cloud_ai::clone_resolved_model(current.identity["target"])},
               {"segment_count", excerpts.size()},
               {"source_characters", characters},
               {"scope", "entire transcript of this recording"},
               {"limits", Value{{"source_characters", kMaxSourceCharacters},
                                {"chunk_characters", kChunkCharacters},
                                {"chunks", kMaxChunks},
                                {"vector_dimensions", kMaxVectorDimensions}}},
               {"index", status}};
}

}  // namespace

core::Result<Value> handle_index_request(const cloud_ai::CloudApp& app, std::string_view path, std::string_view method,
                                         const Value& body, std::string_view query) {
  auto params = workspace::cloud_routes::parse_query(query);
  if (!params) return core::fail(std::string(kInvalidIndexQuery));
  const auto segments = index_path_segments(path);
  std::string memo_id;
  // Paths of one or two segments take the recording from the memo_id parameter; longer ones take
  // it from the third segment and ignore that parameter.
  if (segments.size() <= 2) {
    if (auto found = params->find("memo_id"); found != params->end()) memo_id = found->second;
  } else {
    memo_id = std::string(segments[2]);
  }
  if (memo_id.empty() || memo_id.size() > 128) return core::fail(std::string(kChooseOneRecording));
  if (!app.writer) return core::fail("The application is not available for local pre-send processing");
  if (method == "GET" && path == "cloud/indexes") {
    auto held = TRY(workspace_database::lock_writer_checked(*app.writer));
    return index_status(held.connection(), memo_id);
  }
  if (method == "GET" && path == "cloud/index-preview") {
    auto held = TRY(workspace_database::lock_writer_checked(*app.writer));
    return index_preview(held.connection(), memo_id);
  }
  // This returns before the lock below is taken, because run steps such as save_run_payload take
  // the writer lock themselves.
  if (method == "POST" && segments.size() == 4 && segments[3] == "build") return build_index(app, memo_id, body);
  auto held = TRY(workspace_database::lock_writer_checked(*app.writer));
  storage::Connection& conn = held.connection();
  TRY(load_live_recording(conn, memo_id));
  if (method == "DELETE" && segments.size() == 3) return switch_retrieval(conn, memo_id, false, true);
  if (method == "PUT" && segments.size() == 4 && segments[3] == "preference") {
    const Value& enabled = member(body, "enabled");
    if (!enabled.is_boolean()) return core::fail(std::string(kNeedOnOff));
    return switch_retrieval(conn, memo_id, enabled.get<bool>(), false);
  }
  if (method == "POST" && segments.size() == 4 && segments[3] == "cancel") {
    auto run_id = core::json::as_string(member(body, "run_id"));
    if (!run_id) return core::fail(std::string(kChooseBuildToCancel));
    int64_t changed = 0;
    // Id and memo id must both match, so a run of another recording is out of reach. A question's
    // run or one that has already ended is left alone too.
    TRY(exec_bound(conn,
                   "UPDATE cloud_index_runs SET payload=json_set(payload,'$.invalidated',json('true'),'$.status','cancelled') "
                   "WHERE id=?1 AND memo_id=?2 AND json_extract(payload,'$.purpose')='embedding-index' AND "
                   "json_extract(payload,'$.status') IN ('submitted','running')",
                   {*run_id, memo_id}, &changed));
    // The mark is cleared only while it names this run, so a late cancel of an older build leaves
    // a newer build's mark in place.
    TRY(exec_bound(conn, "UPDATE cloud_index_state SET building_run=NULL WHERE memo_id=?1 AND building_run=?2",
                   {memo_id, *run_id}));
    // `accepted` is false when no open build matched, as on a second cancel of the same run.
    // Nothing here stops a request already on its way; the run's next check refuses to go on.
    return Value{{"accepted", changed == 1}, {"in_flight_request_aborted", false}};
  }
  return core::fail(std::string(kUnsupportedIndexOperation));
}

}  // namespace cloud_index
