/*
 * Decides from the stored configuration whether a task runs on the local model or a cloud one, and
 * which destination a cloud task gets. Choices are stored per scope, and effective_selection walks
 * from the narrowest scope outwards; the summary and audio planners resolve its answer into a full
 * destination. The clearing and revoking helpers change only the configuration in memory, so
 * nothing lasts until it is saved. Before a send, resolve_selected_model loads the configuration
 * afresh and hands out the key only if the destination planned earlier still matches.
 */
#include "cloud_ai/selections.h"

#include <algorithm>

#include "cloud_ai/config.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "core/time.h"
#include "core/unicode.h"
#include "model_catalog/preferences.h"
#include "chain_log/stage_span_call.h"
#include "redaction/presend.h"
#include "workspace/settings_route.h"
#include "workspace_database/load_record.h"

namespace cloud_ai {

using core::json::member;
using core::json::text_is;

bool is_task_key(std::string_view text) {
  return std::any_of(std::begin(kTaskKeys), std::end(kTaskKeys), [&](const char* k) { return text == k; });
}

// Looks up one scope alone, without falling back to a wider one. `scope_id` is ignored for
// "global". An unknown scope, a missing entry and an entry cleared to null all come back as
// nothing, which effective_selection takes as "ask the next scope".
std::optional<Value> stored_selection(const Value& config, std::string_view scope, std::string_view scope_id,
                                      std::string_view task) {
  const Value& selections = member(config, "selections");
  const Value* found = nullptr;
  if (scope == "memo") found = &member(member(member(selections, "memos"), scope_id), task);
  else if (scope == "conversation") found = &member(member(member(selections, "conversations"), scope_id), task);
  else if (scope == "global") found = &member(member(selections, "global"), task);
  if (found == nullptr || !found->is_object()) return std::nullopt;
  return *found;
}

Value effective_selection(const Value& config, std::string_view scope, std::string_view scope_id,
                          std::string_view task, std::string_view memo_id) {
  // Scopes in the order they are asked, narrowest first. Conversation c1 of recording m1 asks c1,
  // then m1, then the global choice, and the first one that doesn't inherit decides.
  std::vector<std::pair<std::string, std::string>> chain;
  if (scope == "memo") {
    chain = {{"memo", std::string(scope_id)}, {"global", ""}};
  } else if (scope == "conversation") {
    const std::string_view trimmed = core::unicode::trim(memo_id);
    // A conversation without a recording never reaches the global choice: it stays local even when
    // the global selection is a cloud model, unlike a recording, which does inherit it.
    if (trimmed.empty()) return {{"mode", "local"}, {"source", "cross-scope-local-default"}, {"available", true}};
    chain = {{"conversation", std::string(scope_id)}, {"memo", std::string(trimmed)}, {"global", ""}};
  } else {
    chain = {{"global", ""}};
  }
  for (const auto& [kind, id] : chain) {
    auto choice = stored_selection(config, kind, id, task);
    // An absent choice and an explicit "inherit" mean the same here.
    if (!choice || text_is(member(*choice, "mode"), "inherit")) continue;
    // Any mode other than "cloud" ends the walk as local, so a recording set to "local" overrides
    // a global cloud choice.
    if (!text_is(member(*choice, "mode"), "cloud")) return {{"mode", "local"}, {"source", kind}, {"available", true}};
    const std::string model_id = core::json::member_text(*choice, "model_id");
    const Value& models = member(config, "models");
    if (models.is_array()) {
      for (const Value& m : models) {
        // The model must be verified for this very task: one verified for "chat" alone is not
        // usable for "summary".
        if (!text_is(member(m, "id"), model_id) || !is_capability_verified(m, task)) continue;
        auto resolved = build_resolved_model(config, {{"model_id", model_id}, {"source", kind}});
        return {{"mode", "cloud"},       {"model_id", model_id}, {"model_name", member(m, "name")},
                {"source", kind},        {"available", true},
                {"destination", resolved ? clone_resolved_model(*resolved) : Value(nullptr)}};
      }
    }
    // A cloud choice that can't be used still ends the walk. Falling through to a wider scope
    // would silently send the work to a model that was not chosen here; instead the caller sees
    // `available` false and the reason.
    return {{"mode", "cloud"}, {"model_id", model_id}, {"source", kind}, {"available", false}, {"reason", kUnusableModel}};
  }
  return {{"mode", "local"}, {"source", "local-default"}, {"available", true}};
}

Value selection_view(storage::Connection& conn, const Value& config, std::string_view scope,
                     std::string_view scope_id, std::string_view task, std::string_view memo_id) {
  Value view = effective_selection(config, scope, scope_id, task, memo_id);
  if (text_is(member(view, "mode"), "local") && (task == "chat" || task == "summary")) {
    // The local model's name is added for chat and summary only. Without a readable preferences
    // record an empty object is passed, so default_ai_model still gets an object to read.
    auto prefs = workspace::load_record(conn, "preferences", "preferences");
    view["local_model_id"] = model_catalog::default_ai_model(prefs ? *prefs : Value::object());
  }
  return view;
}

// Expects `config` to hold the new choice already; this only saves it. A change to a mode other
// than cloud is saved inside a "settings" stage span, with an id such as
// "provider_memo_summary_local", while a cloud choice is saved without one.
core::Status save_selection_change(storage::Connection& conn, Value& config, std::string_view scope,
                                   std::string_view task, std::string_view mode) {
  if (mode == "cloud") return save_cloud_config(conn, config);
  return chain_log::run_in_stage_span(
      "settings", {{"setting_id", "provider_" + std::string(scope) + "_" + std::string(task) + "_" + std::string(mode)}},
      [&] { return save_cloud_config(conn, config); });
}

// Drops the model from the global choice and from every recording and conversation, for every
// task. Only entries that are both "cloud" and name this model are touched.
void clear_model_selections(Value& config, std::string_view model_id) {
  auto clear_in = [&](Value& scope) {
    if (!scope.is_object()) return;
    for (const char* task : kTaskKeys) {
      auto it = scope.find(task);
      if (it != scope.end() && text_is(member(*it, "mode"), "cloud") && text_is(member(*it, "model_id"), model_id))
        *it = nullptr;
    }
  };
  Value& selections = config["selections"];
  if (!selections.is_object()) return;
  clear_in(selections["global"]);
  for (const char* group : {"memos", "conversations"})
    if (selections[group].is_object())
      for (auto& [id, scope] : selections[group].items()) clear_in(scope);
}

// Use this where permissions must go too; clear_model_selections leaves them in place. An
// authorisation whose destination names another model is kept.
void clear_model_references(Value& config, std::string_view model_id) {
  clear_model_selections(config, model_id);
  Value& destinations = config["authorization_destinations"];
  if (!destinations.is_object()) return;
  for (const char* task : kTaskKeys) {
    auto it = destinations.find(task);
    if (it == destinations.end() || !text_is(member(*it, "model_id"), model_id)) continue;
    // The remembered destination and the flag go together, so no permission is left standing for a
    // model that is gone.
    destinations.erase(it);
    config["authorization"][task] = false;
  }
}

// Works per task, not per model: a permission survives as long as at least one model is verified
// for the task. If two models are verified for "chat" and one loses it, the chat authorisation
// stays; when the second loses it too, the flag turns false and the destination is erased.
void revoke_unverified_authorizations(Value& config) {
  for (const char* task : kTaskKeys) {
    bool usable = false;
    const Value& models = member(config, "models");
    if (models.is_array())
      for (const Value& m : models) usable = usable || is_capability_verified(m, task);
    if (usable) continue;
    config["authorization"][task] = false;
    if (config["authorization_destinations"].is_object()) config["authorization_destinations"].erase(task);
  }
}

// Takes the writer itself and keeps it until the key has been read, so the configuration compared
// and the key returned belong to one locked section.
core::Result<std::string> resolve_selected_model(workspace_database::WorkspaceWriter& writer, const Value& held) {
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  const Value config = TRY(load_cloud_config(guard.connection()));
  // Resolves by the model's internal id alone, not through the selections: a changed choice for
  // the task is not noticed here, a changed model or connection is.
  const Value fresh = TRY(build_resolved_model(config, {{"model_id", member(held, "internal_model_id")}}));
  for (const char* key : {"connection_id", "connection_revision", "internal_model_id", "model_revision", "model_id",
                          "protocol", "base_url", "key_ref"}) {
    // Each field must be a non-empty string in the held copy and equal to the fresh one. An absent
    // field therefore fails even if it is absent on both sides. If the held `model_revision` is
    // "a" and the model now has "b", the send is refused although the address is the same.
    auto mine = core::json::as_string(member(held, key));
    if (!mine || mine->empty() || member(fresh, key) != member(held, key)) return core::fail(std::string(kDestinationChanged));
  }
  return read_connection_key(core::json::member_text(held, "key_ref"));
}

// Returns nothing for the local route and an error when a cloud route was chosen but can't be
// used, so callers must keep the two apart: an error must not be read as "write it locally".
core::Result<std::optional<Value>> plan_cloud_summary(storage::Connection& conn, std::string_view memo_id,
                                                      const Value& request, bool automatic) {
  const Value config = TRY(load_cloud_config(conn));
  const Value selection = effective_selection(config, "memo", memo_id, "summary", "");
  const Value& submitted = member(request, "cloud_submission");
  const bool reviewed = text_is(member(submitted, "mode"), "manual");
  if (!text_is(member(selection, "mode"), "cloud")) {
    // The person reviewed a cloud destination, but the selection now resolves to local. Failing
    // keeps the reviewed request from being quietly handled another way.
    if (reviewed) return core::fail("The model selection changed; review it before submitting");
    return std::optional<Value>();
  }
  if (!core::json::is_true(member(selection, "available"))) {
    if (auto reason = core::json::as_string(member(selection, "reason"))) return core::fail(std::string(*reason));
    return core::fail("The selected cloud summary model is unavailable");
  }
  Value plan = TRY(build_resolved_model(config, selection));
  plan["mode"] = "cloud";
  // The recording's generation and redaction policy are captured with the destination, so the plan
  // carries the state it was made in.
  plan["memo_generation"] = TRY(memo_lifecycle_generation(conn, memo_id));
  plan["redaction_enabled"] = member(member(config, "redaction"), "enabled");
  plan["redaction_policy"] = TRY(redaction::build_presend_policy(conn, memo_id, workspace::read_preferences(conn)));
  plan["auto_authorized"] = is_destination_authorized(config, "summary", plan);
  plan["contract_version"] = "cloud-text-v1";
  if (automatic) {
    plan["submission"] = "automatic";
  } else {
    // A request marked "manual" must match the plan or it fails. One without that mark is not
    // refused for a mismatch; it is planned as "automatic", where `auto_authorized` tells whether
    // permission exists.
    const bool same = same_manual_selection(plan, submitted);
    if (reviewed && !same) return core::fail(std::string(kDestinationChanged));
    plan["submission"] = same ? "manual" : "automatic";
  }
  return std::optional<Value>(std::move(plan));
}

core::Result<bool> summary_sends_automatically(storage::Connection& conn, std::string_view memo_id) {
  const Value config = TRY(load_cloud_config(conn));
  const Value selection = effective_selection(config, "memo", memo_id, "summary", "");
  if (!text_is(member(selection, "mode"), "cloud") || !core::json::is_true(member(selection, "available"))) return false;
  // A destination that can't be resolved gives false, not an error; only a failure to load the
  // configuration is passed on.
  auto destination = build_resolved_model(config, selection);
  return destination && is_destination_authorized(config, "summary", *destination);
}

// Works on a freshly loaded configuration, and `destination` must carry the `role` and revisions
// that were current when the verification began.
core::Result<Value> record_audio_verification(storage::Connection& conn, const Value& destination,
                                              const core::Status& outcome) {
  Value config = TRY(load_cloud_config(conn));
  const std::string model_id = core::json::member_text(destination, "internal_model_id");
  const Value model = TRY(find_model(config, model_id));
  const Value connection = TRY(find_connection(config, core::json::member_text(model, "connection_id")));
  // Both revisions are compared because either can change what was tested: the model entry itself
  // or the connection it is reached through. On a mismatch nothing is stored, neither success nor
  // failure.
  if (member(model, "revision") != member(destination, "model_revision") ||
      member(connection, "revision") != member(destination, "connection_revision"))
    return core::fail("The audio configuration changed during verification; verify again");
  const Position at = position_by_id(config["models"], model_id);
  Value& entry = config["models"][at.index];
  if (!entry["verified"].is_object()) entry["verified"] = Value::object();
  // Stored under the role, so a result for "transcription_file" leaves one for
  // "transcription_live" as it was.
  entry["verified"][core::json::member_text(destination, "role")] =
      outcome ? Value{{"state", "verified"},
                      {"at", core::now_rfc3339()},
                      {"detail",
                       "Confirmed recording returned text, word times, speaker labels and full audio coverage; semantic "
                       "accuracy unverified"}}
              : Value{{"state", "failed"},
                      {"at", core::now_rfc3339()},
                      {"detail", "Audio capability did not return a complete validated response"}};
  // Done before the save so that the failed state and the cleared choices are written together. It
  // removes the model from the selections of all tasks, not just the role that failed.
  if (!outcome) clear_model_selections(config, model_id);
  TRY(save_cloud_config(conn, config));
  return attach_connection_name(config["models"][at.index], config["connections"]);
}

core::Result<std::optional<Value>> resolve_audio_connection(storage::Connection& conn, std::string_view memo_id,
                                                            std::string_view capability,
                                                            std::optional<std::string_view> explicit_model) {
  if (capability != "transcription_file" && capability != "transcription_live")
    return core::fail("Unknown audio capability");
  const Value config = TRY(load_cloud_config(conn));
  Value selection;
  if (explicit_model) {
    // An explicit model bypasses the stored selections and the verified check, since a model being
    // verified can't have passed yet. It must still declare the capability.
    const Value model = TRY(find_model(config, *explicit_model));
    bool declared = false;
    if (member(model, "capabilities").is_array())
      for (const Value& c : member(model, "capabilities")) declared = declared || text_is(c, capability);
    if (!declared) return core::fail("This model does not declare the audio capability");
    selection = {{"mode", "cloud"}, {"model_id", *explicit_model}, {"source", "verification"}, {"available", true}};
  } else {
    // Without a recording only the global choice applies.
    selection = effective_selection(config, memo_id.empty() ? "global" : "memo", memo_id, capability, "");
  }
  // Nothing means the local route; a cloud selection that can't be used is an error below, never a
  // silent switch to local.
  if (!text_is(member(selection, "mode"), "cloud")) return std::optional<Value>();
  if (!core::json::is_true(member(selection, "available")))
    return core::fail("The selected audio model has not passed this capability's verification");
  Value destination = TRY(build_resolved_model(config, selection));
  if (!text_is(member(destination, "protocol"), "deepgram"))
    return core::fail("This protocol does not provide complete word timing and speaker attribution for this audio path");
  destination["mode"] = "cloud";
  // record_audio_verification later files its result under this role.
  destination["role"] = capability;
  destination["auto_authorized"] = is_destination_authorized(config, capability, destination);
  destination["memo_generation"] = TRY(memo_lifecycle_generation(conn, memo_id));
  return std::optional<Value>(std::move(destination));
}

}  // namespace cloud_ai
