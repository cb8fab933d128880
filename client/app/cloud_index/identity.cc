/*
 * Describes what an index build or question depends on at this moment: the stored recording, its
 * protection policy and its embedding destination. current_index_identity gathers these into a
 * binding of hashes and counters, which build.cc and query.cc compare with the user's confirmation
 * and extend into the run's submission. Both call it while holding the writer lock, so its
 * separate reads describe one state.
 */
#include "cloud_index/identity.h"

#include "cloud_ai/config.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tables.h"
#include "cloud_index/store.h"
#include "redaction/presend.h"
#include "workspace/settings_route.h"
#include "workspace_database/record_store.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

// A missing deleted_at and a null one both count as live.
core::Result<Value> load_live_recording(storage::Connection& conn, std::string_view memo_id) {
  Value memo = TRY(workspace_database::load_record(conn, "memo", memo_id));
  if (memo.contains("deleted_at") && !memo["deleted_at"].is_null()) return core::fail(std::string(kRestoreFirst));
  return memo;
}

// Requires an available cloud selection for the "embeddings" task and a model speaking the
// "openai-embeddings" protocol. Role and mode are then set on the result so that it can be
// compared with a confirmation.
core::Result<Value> resolve_embedding_destination(storage::Connection& conn, std::string_view memo_id) {
  const Value config = TRY(cloud_ai::load_cloud_config(conn));
  const Value selection = cloud_ai::effective_selection(config, "memo", memo_id, "embeddings", memo_id);
  if (!core::json::text_is(member(selection, "mode"), "cloud") || !core::json::is_true(member(selection, "available")))
    return core::fail(std::string(kChooseEmbeddingModel));
  Value destination = TRY(cloud_ai::build_resolved_model(config, selection));
  if (!core::json::text_is(member(destination, "protocol"), "openai-embeddings"))
    return core::fail(std::string(kNotEmbeddingsProtocol));
  destination["role"] = "embeddings";
  destination["mode"] = "cloud";
  return destination;
}

core::Result<CurrentIdentity> current_index_identity(storage::Connection& conn, std::string_view memo_id) {
  CurrentIdentity current;
  current.memo = TRY(load_live_recording(conn, memo_id));
  const Value destination = TRY(resolve_embedding_destination(conn, memo_id));
  const Value config = TRY(cloud_ai::load_cloud_config(conn));
  current.protection = TRY(redaction::build_presend_policy(conn, memo_id, workspace::read_preferences(conn)));
  const Value state = TRY(read_state(conn, memo_id));
  const int64_t generation = TRY(cloud_ai::memo_lifecycle_generation(conn, memo_id));
  Value binding{{"memo_id", std::string(memo_id)},
                {"memo_generation", generation},
                {"epoch", state["epoch"]},
                {"source_hash", source_hash(current.memo)},
                {"source_revision", member(current.memo, "revision")},
                {"target", cloud_ai::clone_resolved_model(destination)},
                {"redaction_enabled", core::json::is_true(member(member(config, "redaction"), "enabled"))},
                {"policy_hash", policy_hash(current.protection)},
                {"contract", std::string(kContract)}};
  // The binding holds the cloned target, while the outer "target" keeps the resolved destination,
  // from which callers take key_ref to read the connection key.
  current.identity = Value{{"binding", std::move(binding)}, {"target", destination}};
  return current;
}

// The purpose has to match as well, so a confirmation given for "index" does not count for
// "query".
bool same_embedding_selection(const Value& destination, const Value& selection, std::string_view purpose) {
  return cloud_ai::same_manual_selection(destination, selection) && core::json::text_is(member(selection, "media"), "text") &&
         core::json::text_is(member(selection, "role"), "embeddings") &&
         core::json::text_is(member(selection, "purpose"), purpose);
}

}  // namespace cloud_index
