/*
 * Builds the status answer for one recording from its state row, its active generation, its
 * destination and its runs, and guards questions against ignoring the retrieval setting. An index
 * that cannot be used is described in the answer instead of failing it, while a recording, state
 * or run list that cannot be read is an error.
 */
#include "cloud_index/status.h"

#include "cloud_ai/config.h"
#include "cloud_index/identity.h"
#include "cloud_index/store.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

core::Result<std::vector<Value>> list_runs(storage::Connection& conn, std::string_view memo_id) {
  auto stmt = TRY(conn.prepare_cached("SELECT payload FROM cloud_index_runs WHERE memo_id=?1 ORDER BY created_at DESC"));
  TRY(stmt.bind_text(1, memo_id));
  std::vector<Value> runs;
  while (TRY(stmt.step())) runs.push_back(TRY(core::json::parse(stmt.text_view(0))));
  return runs;
}

core::Result<Value> index_status(storage::Connection& conn, std::string_view memo_id) {
  TRY(load_live_recording(conn, memo_id));
  const Value state = TRY(read_state(conn, memo_id));
  std::optional<Value> generation;
  Value stale_reason = nullptr;
  // An active generation that does not load as complete is treated as none, so the state becomes
  // "missing".
  if (auto active = core::json::as_string(state["active_generation"]))
    if (auto loaded = load_complete_generation(conn, memo_id, *active)) {
      generation = std::move(*loaded);
      // A failed binding check becomes the stale reason, and the index is still described.
      if (auto current = check_binding_current(conn, memo_id, *generation); !current)
        stale_reason = current.error().message;
    }
  // Not wrapped in TRY: an unresolved destination is shown as null.
  auto destination = resolve_embedding_destination(conn, memo_id);
  Value runs = Value::array();
  for (Value& run : TRY(list_runs(conn, memo_id))) runs.push_back(std::move(run));
  const bool enabled = core::json::is_true(state["enabled"]);
  // The state is settled in order: switched off gives "disabled" even with an up-to-date index,
  // then "missing", and a loaded index with a stale reason gives "stale".
  const bool ready = enabled && generation && stale_reason.is_null();
  Value index = nullptr;
  if (generation) {
    index = Value::object();
    for (const char* key : {"generation_id", "source_hash", "policy_hash", "redaction_enabled", "dimensions",
                            "chunk_count", "created_at", "fingerprint"})
      index[key] = member(*generation, key);
  }
  return Value{{"memo_id", std::string(memo_id)},
               {"enabled", state["enabled"]},
               {"epoch", state["epoch"]},
               {"active_generation", state["active_generation"]},
               {"building_run", state["building_run"]},
               {"ready", ready},
               {"state", !enabled ? "disabled" : !generation ? "missing" : ready ? "ready" : "stale"},
               {"index", std::move(index)},
               {"stale_reason", std::move(stale_reason)},
               {"destination", destination ? cloud_ai::clone_resolved_model(*destination) : Value(nullptr)},
               {"runs", std::move(runs)}};
}

core::Status check_retrieval_choice(storage::Connection& conn, std::string_view memo_id, const Value& submission) {
  const Value state = TRY(read_state(conn, memo_id));
  // Refuses only when retrieval is on and the submission lacks a true `use_cloud_index`; with
  // retrieval off, any submission passes.
  if (core::json::is_true(state["enabled"]) && !core::json::is_true(member(submission, "use_cloud_index")))
    return core::fail(std::string(kRetrievalGate));
  return {};
}

}  // namespace cloud_index
