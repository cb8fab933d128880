/*
 * Keeps the SQLite tables of the embedding index and decides whether a saved binding may still be
 * used. The recording's source, its policy and a generation's metadata are each reduced to a
 * SHA-256 of canonical JSON, so a later check compares short strings. A state row names the active
 * generation and carries an epoch. check_question_binding first runs check_binding_current against
 * the live recording, then compares that row, and last loads the generation to compare its
 * fingerprint.
 */
#include "cloud_index/store.h"

#include "ask_ai_models/catalog.h"
#include "cloud_index/identity.h"
#include "cloud_index/index_inputs.h"
#include "cloud_index/state_object.h"
#include "core/digest.h"
#include "redaction/plan.h"
#include "workspace_database/column_reads.h"

namespace cloud_index {

using core::json::member;
using core::json::Value;

// The tables, indexes and triggers are created only when missing, but the statements after the
// triggers take effect on each run, so running this during a build would drop the build's staged
// rows and its claim. Staged chunks go before their generations because the subquery finds them
// through the generation rows. The trash trigger fires only when deleted_at goes from null to set,
// and the epoch it raises makes bindings saved under the old epoch fail.
const std::string_view kTableScript =
    "CREATE TABLE IF NOT EXISTS cloud_index_state(memo_id TEXT PRIMARY KEY,enabled INTEGER NOT NULL DEFAULT 0,epoch "
    "INTEGER NOT NULL DEFAULT 0,active_generation TEXT,building_run TEXT);"
    "CREATE TABLE IF NOT EXISTS cloud_index_generations(id TEXT PRIMARY KEY,memo_id TEXT NOT NULL,status TEXT NOT "
    "NULL,payload TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cloud_index_memo ON cloud_index_generations(memo_id);"
    "CREATE TABLE IF NOT EXISTS cloud_index_chunks(generation_id TEXT NOT NULL,ordinal INTEGER NOT NULL,payload TEXT "
    "NOT NULL,PRIMARY KEY(generation_id,ordinal));"
    "CREATE TABLE IF NOT EXISTS cloud_index_runs(id TEXT PRIMARY KEY,memo_id TEXT NOT NULL,payload TEXT NOT "
    "NULL,created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cloud_index_runs_memo ON cloud_index_runs(memo_id);"
    "CREATE TRIGGER IF NOT EXISTS v1_cloud_index_delete AFTER DELETE ON memo_meta BEGIN "
    "DELETE FROM cloud_index_chunks WHERE generation_id IN (SELECT id FROM cloud_index_generations WHERE "
    "memo_id=OLD.id);"
    "DELETE FROM cloud_index_generations WHERE memo_id=OLD.id;"
    "DELETE FROM cloud_index_state WHERE memo_id=OLD.id;"
    "DELETE FROM cloud_index_runs WHERE memo_id=OLD.id;"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS v1_cloud_index_trash AFTER UPDATE OF meta_json ON memo_meta WHEN "
    "json_extract(OLD.meta_json,'$.deleted_at') IS NULL AND json_extract(NEW.meta_json,'$.deleted_at') IS NOT NULL "
    "BEGIN "
    "UPDATE cloud_index_state SET epoch=epoch+1,building_run=NULL WHERE memo_id=NEW.id;"
    "UPDATE cloud_index_runs SET payload=json_set(payload,'$.invalidated',json('true'),'$.status','cancelled') WHERE "
    "memo_id=NEW.id AND json_extract(payload,'$.status') IN ('submitted','running');"
    "END;"
    "DELETE FROM cloud_index_chunks WHERE generation_id IN (SELECT id FROM cloud_index_generations WHERE "
    "status='staging');"
    "DELETE FROM cloud_index_generations WHERE status='staging';"
    "UPDATE cloud_index_state SET building_run=NULL;"
    "UPDATE cloud_index_runs SET payload=json_set(payload,'$.status','interrupted') WHERE "
    "json_extract(payload,'$.status') IN ('submitted','running');";

// The table memo_meta must exist before this runs, since SQLite refuses to create a trigger on a
// missing table.
core::Status create_tables(storage::Connection& conn) { return conn.exec(kTableScript); }

core::Result<Value> read_state(storage::Connection& conn, std::string_view memo_id) {
  auto stmt = TRY(conn.prepare_cached(kStateObjectSql));
  auto state = state_object_from_row(stmt, memo_id);
  if (state) return state;
  // A missing row is told apart from a real database failure by its message text. Only the missing
  // row turns into defaults; other errors reach the caller.
  if (state.error().message == workspace_database::columns::kNoRowText)
    return Value{{"active_generation", nullptr}, {"building_run", nullptr}, {"enabled", false}, {"epoch", 0}};
  return state;
}

std::string json_sha256(const Value& value) { return core::sha256_hex(core::json::canonical(value)); }

// A memo whose segments member is not an array hashes as one with no rows; it is not an error.
std::string source_hash(const Value& memo) {
  Value rows = Value::array();
  if (const Value& segments = member(memo, "segments"); segments.is_array()) {
    const std::vector<Value> listed(segments.begin(), segments.end());
    for (Value& row : segment_projection(listed)) rows.push_back(std::move(row));
  }
  // The speaker members are hashed beside the rows, so renaming a speaker changes the hash even
  // when no segment was edited.
  return json_sha256(Value{{"rows", std::move(rows)},
                           {"speaker_identities", member(memo, "speaker_identities")},
                           {"speaker_name_overrides", member(memo, "speaker_name_overrides")},
                           {"speaker_names", member(memo, "speaker_names")},
                           {"speaker_naming_version", member(memo, "speaker_naming_version")}});
}

// The model stays null when the preferences name none or the catalog does not know it. Changing
// the model, or one of the inference settings copied here, gives a different policy hash and so
// makes older bindings stale.
Value policy_object(const Value& protection_context) {
  Value privacy_model = nullptr;
  if (auto model = core::json::as_string(member(member(protection_context, "preferences"), "redaction_model")))
    if (auto entry = ask_ai_models::catalog_entry(*model)) {
      const auto& settings = entry->inference;
      privacy_model = Value{{"id", std::string(entry->id)},
                            {"revision", std::string(entry->revision)},
                            {"sha256", std::string(entry->sha256)},
                            {"inference", Value{{"backend", std::string(settings.backend)},
                                                {"context_tokens", settings.context_tokens},
                                                {"batch_size", settings.batch_size},
                                                {"ubatch_size", settings.ubatch_size},
                                                {"chat_template", settings.chat_template},
                                                {"reasoning", settings.reasoning ? Value(std::string(*settings.reasoning))
                                                                             : Value(nullptr)}}}};
    }
  return Value{{"contract", std::string(kContract)},
               {"presend_policy_hash", member(protection_context, "hash")},
               {"privacy_model", std::move(privacy_model)}};
}

std::string policy_hash(const Value& protection_context) { return json_sha256(policy_object(protection_context)); }

// The query also matches the recording, so a generation id belonging to another recording is not
// found. A failed prepare, bind or step gives the same answer as a missing row.
core::Result<Value> load_complete_generation(storage::Connection& conn, std::string_view memo_id,
                                             std::string_view generation_id) {
  auto stmt = conn.prepare_cached(
      "SELECT payload FROM cloud_index_generations WHERE id=?1 AND memo_id=?2 AND status='complete'");
  if (!stmt) return core::fail(std::string(kNoCompleteIndex));
  if (!stmt->bind_text(1, generation_id) || !stmt->bind_text(2, memo_id)) return core::fail(std::string(kNoCompleteIndex));
  auto row = stmt->step();
  if (!row || !*row) return core::fail(std::string(kNoCompleteIndex));
  auto payload = core::json::parse(stmt->text_view(0));
  if (!payload) return core::fail(std::string(kMetadataUnreadable));
  if (!payload->is_object()) return core::fail(std::string(kMetadataNotObject));
  auto found = payload->find("fingerprint");
  if (found == payload->end()) return core::fail(std::string(kIdentityMissing));
  // Copied before the erase, which removes the element the iterator points to.
  Value fingerprint = *found;
  // The fingerprint was taken over the payload without itself, so it has to come out before
  // hashing and goes back in only after the match.
  payload->erase(found);
  if (!fingerprint.is_string() || fingerprint.get<std::string>() != json_sha256(*payload))
    return core::fail(std::string(kMetadataChanged));
  (*payload)["fingerprint"] = std::move(fingerprint);
  return std::move(*payload);
}

namespace {

// Integers equal only to integers, floats only to floats of the same value.
bool same_binding_value(const Value& a, const Value& b) {
  // A saved 1 against a current 1.0 returns false here, before the plain comparison below could
  // treat the two as equal.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
  }
  return a == b;
}

}  // namespace

// The comparisons are folded into one flag, so the caller learns that the binding is stale but not
// which member moved.
core::Status check_binding_current(storage::Connection& conn, std::string_view memo_id, const Value& saved) {
  const CurrentIdentity current = TRY(current_index_identity(conn, memo_id));
  const Value& binding = current.identity["binding"];
  bool same = true;
  for (const char* key : {"memo_generation", "source_hash", "redaction_enabled", "policy_hash", "contract"})
    same = same && same_binding_value(member(binding, key), member(saved, key));
  const Value& now_target = member(binding, "target");
  const Value& saved_target = member(saved, "target");
  for (const char* key : {"connection_id", "connection_revision", "internal_model_id", "model_revision", "model_id",
                          "protocol", "base_url"})
    same = same && same_binding_value(member(now_target, key), member(saved_target, key));
  // Only aliases held by the saved binding are looked up. A group added since leaves the binding
  // current, while a changed or vanished one makes it stale.
  const Value groups = TRY(redaction::load_automatic_pseudonym_groups(conn, memo_id));
  if (const Value& aliases = member(saved, "aliases"); aliases.is_object())
    for (auto it = aliases.begin(); it != aliases.end(); ++it) same = same && member(groups, it.key()) == it.value();
  if (!same) return core::fail(std::string(kBindingStale));
  return {};
}

core::Status check_question_binding(storage::Connection& conn, std::string_view memo_id, const Value& saved) {
  TRY(check_binding_current(conn, memo_id, saved));
  const Value state = TRY(read_state(conn, memo_id));
  // The epoch is compared besides the generation id: a binding saved at epoch 3 fails at epoch 4
  // even when the same generation is still active.
  if (!core::json::is_true(state["enabled"]) || !same_binding_value(state["epoch"], member(saved, "epoch")) ||
      state["active_generation"] != member(saved, "generation_id"))
    return core::fail(std::string(kQuestionBindingStale));
  const Value generation =
      TRY(load_complete_generation(conn, memo_id, core::json::member_text(saved, "generation_id")));
  // The id alone does not prove the content is unchanged, so the fingerprint and the vector length
  // must match too.
  if (member(generation, "fingerprint") != member(saved, "index_fingerprint") ||
      member(generation, "dimensions") != member(saved, "dimensions"))
    return core::fail(std::string(kGenerationChanged));
  return {};
}

}  // namespace cloud_index
