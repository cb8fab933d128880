/*
 * Runs the two database phases of a permanent deletion and holds the registry of clean-ups that
 * other subsystems supply. begin_memo_purge decides whether a memo may go and marks it purging;
 * finish_memo_purge accepts only a marked memo and removes its rows, calling the registered
 * services on the way. merge_affected_ids supplies the list of related memos that the finish phase
 * needs. The purging flag carries the state from one phase to the next, so it also survives a
 * restart in between.
 */
#include "trash/memo_purge.h"

#include <limits>
#include <mutex>

#include "core/fault.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "shared_rules/statements.h"
#include "trash/purge_services.h"
#include "trash/retention.h"
#include "trash/transaction_steps.h"
#include "workspace/imports/recorder_tombstones.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace trash {

namespace {
std::mutex g_services_mu;
// Starts as an empty set, so readers get a valid pointer even before anything is registered.
std::shared_ptr<const PurgeServices> g_services = std::make_shared<PurgeServices>();
}  // namespace

// Replaces the whole set, not single entries. A purge already holding the earlier snapshot goes on
// using it.
void set_purge_services(PurgeServices services) {
  auto next = std::make_shared<const PurgeServices>(std::move(services));
  std::lock_guard lock(g_services_mu);
  g_services = std::move(next);
}

// Hands out shared ownership, so the services are called without holding the mutex.
std::shared_ptr<const PurgeServices> purge_services() {
  std::lock_guard lock(g_services_mu);
  return g_services;
}

}  // namespace trash

namespace workspace {

using core::json::Value;

namespace {

core::Status fault_point(std::string_view name) {
  if (auto err = core::fault::hit(name)) return core::fail(core::os_error_text(*err));
  return {};
}

// An empty function counts as success; otherwise its error is passed on and ends the phase.
template <class F, class... A>
core::Status run_service(const F& f, A&&... args) {
  if (!f) return {};
  return f(std::forward<A>(args)...);
}

using core::json::is_true;

core::Result<bool> begin_steps(storage::Connection& writer, std::string_view memo_id, bool only_when_due,
                               const core::Clock& clock) {
  TRY(fault_point("memo_purge.find"));
  auto memo = TRY(workspace_database::find_record(writer, "memo", memo_id));
  if (!memo) return false;
  // An interrupted deletion continues here whatever the retention setting says now, and without
  // advancing the recorder generation a second time.
  if (is_true(core::json::member(*memo, "purging"))) return true;
  auto deleted_at = core::json::as_string(core::json::member(*memo, "deleted_at"));
  if (!deleted_at) return false;
  if (only_when_due) {
    auto when = core::parse_rfc3339(*deleted_at);
    // A deletion time that cannot be parsed is never due for the sweep, though a direct deletion
    // by the user still goes ahead.
    if (!when) return false;
    auto cutoff = TRY(trash::retention_cutoff(writer, core::SysNanos(clock.wall_now())));
    // The cutoff itself is included: with a cutoff of 1 June 00:00, a memo deleted at exactly that
    // time is due and one deleted a second later is not.
    if (!cutoff || *when > *cutoff) return false;
  }
  if (!core::Uuid::parse(memo_id)) return core::fail(std::string(kInvalidRecordingIdentity));
  TRY(fault_point("memo_purge.mark"));
  TRY(storage::mark_memo_purging(writer, memo_id));
  // Either field is enough to treat the memo as coming from a recorder; other memos get no
  // tombstone and leave the clock alone.
  bool recorder = core::json::member(*memo, "recorder_source_identity").is_string() ||
                  core::json::member(*memo, "recorder_device_id").is_string();
  if (recorder) {
    TRY(fault_point("memo_purge.clock"));
    int64_t generation = TRY(read_recorder_deletion_clock(writer));
    // Tested before adding one, because overflow of a signed integer is undefined behaviour.
    if (generation == std::numeric_limits<int64_t>::max())
      return core::fail(std::string(kGenerationExhausted));
    int64_t next = generation + 1;
    // The clock record and the tombstone get the same number: a stored generation of 4 becomes 5
    // in both.
    TRY(workspace_database::save_record(writer, kDeletionClockKind,
                                        Value{{"id", kDeletionClockId}, {"generation", next}}));
    std::string now = core::now_rfc3339(clock);
    TRY(fault_point("memo_purge.tombstone"));
    Value tombstone = {{"id", std::string(kTombstonePrefix) + std::string(memo_id)},
                       {"memo_id", memo_id},
                       {"source_identity", core::json::member(*memo, "recorder_source_identity")},
                       {"device_id", core::json::member(*memo, "recorder_device_id")},
                       {"playable_sha256", core::json::member(*memo, "recorder_source_sha256")},
                       {"permanent", true},
                       {"deletion_generation", next},
                       {"deleted_at", now}};
    TRY(workspace_database::save_record(writer, kTombstoneKind, tombstone));
    // Marks the recorder history rows of this memo with the tombstone's own time. json('true')
    // stores a JSON boolean; a plain 'true' would be stored as a string.
    auto stmt = TRY(writer.prepare_cached(
        "UPDATE records SET payload=json_set(payload,'$.tombstone',json('true'),'$.deleted_at',?2)\n"
        "            WHERE kind='recorder_history' AND json_extract(payload,'$.memo_id')=?1"));
    TRY(stmt.bind_text(1, memo_id));
    TRY(stmt.bind_text(2, now));
    TRY(stmt.execute());
  }
  return true;
}

// For statements whose only parameter is ?1, the id.
core::Status exec_with_id(storage::Connection& writer, const char* sql, std::string_view id) {
  auto stmt = TRY(writer.prepare_cached(sql));
  TRY(stmt.bind_text(1, id));
  TRY(stmt.execute());
  return {};
}

// The first three services receive every affected memo, since merged recordings may refer to this
// one; the later ones receive just the purged id. The first error stops the sequence, and as all
// steps share one transaction, the deletion is not committed in part.
core::Status finish_steps(storage::Connection& writer, std::string_view memo_id,
                          const std::vector<std::string>& affected) {
  const auto services = trash::purge_services();
  const std::string id(memo_id);
  TRY(fault_point("memo_purge.finish_find"));
  auto memo = TRY(workspace_database::find_record(writer, "memo", memo_id));
  if (!memo) return core::fail(std::string(storage::kRecordNotFound));
  // Guards against deleting the rows of a memo that has not been through the begin phase.
  if (!is_true(core::json::member(*memo, "purging"))) return core::fail(std::string(kNotPendingDeletion));
  TRY(fault_point("memo_purge.assistant_history"));
  TRY(run_service(services->remove_assistant_history, writer, affected));
  TRY(fault_point("memo_purge.memories"));
  TRY(run_service(services->remove_memories, writer, affected));
  TRY(fault_point("memo_purge.embeddings"));
  TRY(run_service(services->purge_orphan_embeddings, writer, affected));
  TRY(fault_point("memo_purge.merged_into"));
  TRY(storage::remove_merged_into_from_sources(writer, memo_id));
  TRY(fault_point("memo_purge.merge_claims"));
  TRY(exec_with_id(writer,
                   "DELETE FROM records WHERE kind='merge_claim' AND json_extract(payload,'$.memo_id')=?1",
                   memo_id));
  TRY(fault_point("memo_purge.summaries"));
  TRY(run_service(services->delete_summaries, writer, id));
  TRY(fault_point("memo_purge.translations"));
  TRY(run_service(services->delete_translations, writer, id));
  TRY(fault_point("memo_purge.redactions"));
  TRY(run_service(services->delete_redactions, writer, id));
  TRY(fault_point("memo_purge.cloud_data"));
  TRY(run_service(services->delete_cloud_data, writer, id));
  TRY(fault_point("memo_purge.result_backup"));
  TRY(exec_with_id(writer, "DELETE FROM recording_result_backup WHERE memo_id=?1", memo_id));
  TRY(fault_point("memo_purge.memo_rows"));
  TRY(storage::delete_memo(writer, memo_id));
  TRY(fault_point("memo_purge.integrity"));
  TRY(shared_rules::db_delete_integrity_record(writer, std::string("recording-integrity:") + id));
  // Placed after the last write but still inside the transaction, so a test can fail the phase
  // with all of its work done and uncommitted.
  TRY(fault_point("memo_purge.commit"));
  return {};
}

}  // namespace

core::Result<bool> begin_memo_purge(storage::Connection& writer, std::string_view memo_id, bool only_when_due,
                                    const core::Clock& clock) {
  return trash::in_deferred_transaction(writer,
                                        [&] { return begin_steps(writer, memo_id, only_when_due, clock); });
}

core::Status finish_memo_purge(storage::Connection& writer, std::string_view memo_id,
                               const std::vector<std::string>& affected) {
  return trash::in_deferred_transaction(writer, [&] { return finish_steps(writer, memo_id, affected); });
}

// Starts with the memo itself, so the list is never empty, and climbs from source to owner. If C
// was merged from A and B, and D from C, then A yields A, C and D but not B. UNION drops ids
// already found, which also ends the recursion if the edges form a loop.
core::Result<std::vector<std::string>> merge_affected_ids(storage::Connection& conn,
                                                          std::string_view memo_id) {
  auto stmt = TRY(conn.prepare_cached(
      "WITH RECURSIVE affected(id) AS (SELECT ?1 UNION SELECT e.owner FROM trash_merge_edges AS e "
      "JOIN affected AS a ON e.source = a.id) SELECT id FROM affected"));
  TRY(stmt.bind_text(1, memo_id));
  std::vector<std::string> ids;
  while (TRY(stmt.step())) ids.push_back(stmt.text(0));
  return ids;
}

}  // namespace workspace
