/*
 * Turns a path, method, JSON body and query string into one cloud operation and returns its JSON
 * answer or a failure. Handlers that change the configuration load it, edit the copy in memory and
 * save it under one writer guard, so no other holder of the writer can change it in between, and a
 * failure before the save leaves the stored one as it was. Keys live in the secure store, apart
 * from the configuration, so the order of key writes and saves matters. A question is sent
 * differently: the writer is released before the turn starts.
 */
#include "cloud_ai/commands.h"

#include <map>
#include <string>
#include <vector>

#include "cloud_ai/app_ports.h"
#include "cloud_ai/config.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/runs.h"
#include "cloud_ai/protocols.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/tables.h"
#include "cloud_ai/turn.h"
#include "cloud_ai/verify.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "shared_rules/selection_rules.h"
#include "version_access/version_access.h"
#include "workspace_database/memo_store.h"

namespace cloud_ai {

using core::json::member;
using core::json::text_is;

namespace {

using Answer = core::Result<Value>;

// Empty pieces are kept and there is at least one piece: "cloud/models/" gives "cloud", "models"
// and "". A path that starts with two slash-ended names therefore has an index 2, which
// handle_cloud_command relies on.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    pieces.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return pieces;
    start = slash + 1;
  }
}

// Pieces split at "&", "name=value", undecoded; a later name replaces an earlier one.
std::map<std::string, std::string> query_pairs(std::string_view query) {
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  // The bound includes query.size(), so an empty query or one ending in "&" gives one last empty
  // piece, which is skipped. After the final piece start is size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    const size_t eq = piece.find('=');
    // Splits at the first "=" only: "a=1&b=x=y&c" gives a as "1" and b as "x=y", while c has no
    // "=" and is dropped.
    if (!piece.empty() && eq != std::string_view::npos)
      pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    start = end + 1;
  }
  return pairs;
}

// A member that is missing and one that is not a string both give nullopt, so callers that add
// value_or("") treat a number or null like an absent field.
std::optional<std::string> text_member(const Value& body, std::string_view key) {
  auto s = core::json::as_string(member(body, key));
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::string now() { return core::now_rfc3339(); }

core::Result<workspace_database::WriterGuard> take_writer(workspace_database::WorkspaceWriter& writer) {
  return workspace_database::lock_writer_checked(writer);
}

// The view is built from the value just saved, with no second load. If the save fails, its error
// is returned in place of a view.
Answer save_and_view(storage::Connection& conn, Value& config) {
  TRY(save_cloud_config(conn, config));
  return config_view(config);
}

// Returns a pointer into the array itself, so edits through it change the configuration. It holds
// only while the array is neither replaced nor resized. Null means no entry has the id, or the
// value is not an array.
Value* find_entry(Value& array, std::string_view id) {
  if (!array.is_array()) return nullptr;
  for (Value& e : array)
    if (text_is(member(e, "id"), id)) return &e;
  return nullptr;
}

// A connection with no key_ref text falls back to its own id, the name under which
// create_connection stores the first key.
std::string key_ref_of(const Value& connection) {
  if (auto ref = core::json::as_string(member(connection, "key_ref"))) return std::string(*ref);
  return core::json::member_text(connection, "id");
}

// Both callers trim the key first, so the limit of 4096 counts the trimmed text, in Unicode
// scalars and not bytes.
bool key_text_is_invalid(std::string_view key) {
  return core::unicode::scalar_count(key) > 4096 || key.find_first_of("\r\n") != std::string_view::npos;
}

// ---- connections

Answer create_connection(workspace_database::WorkspaceWriter& writer, const Value& body) {
  const std::string name = TRY(required_text_field(member(body, "name"), "Connection name", 80));
  const std::string protocol = text_member(body, "protocol").value_or("");
  TRY(check_protocol_supported(protocol));
  const std::string base_url = TRY(required_text_field(member(body, "base_url"), "Service address", 2048));
  TRY(validate_service_address(base_url));
  auto raw_key = text_member(body, "api_key");
  const std::string key(raw_key ? core::unicode::trim(*raw_key) : std::string_view());
  if (key.empty()) return core::fail("Enter the API key");
  if (key_text_is_invalid(key)) return core::fail("The API key is invalid");
  const std::string id = "conn-" + core::new_uuid_v4();
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  // The key goes in before the configuration is saved, so a saved connection does not name a key
  // that was never stored. The id is freshly made, so this cannot replace another connection's
  // key.
  TRY(store_connection_key(id, key));
  config["connections"].push_back({{"id", id},
                                   {"name", name},
                                   {"protocol", protocol},
                                   {"base_url", base_url},
                                   {"key_ref", id},
                                   {"revision", core::new_uuid_v4()},
                                   {"created_at", now()},
                                   {"updated_at", now()}});
  // Without the entry nothing would refer to the key any more, so it is removed again. The result
  // of that removal is ignored, because the save error is the one the caller needs.
  if (auto saved = save_cloud_config(conn, config); !saved) {
    (void)delete_connection_key(id);
    return core::fail(saved.error());
  }
  return config_view(config);
}

// Sorts an update into three cases: nothing differs, only the name differs, or the protocol,
// address or key changes. Only the last is significant: it gives the connection a new revision and
// drops what was verified or authorized through it.
Answer update_connection(workspace_database::WorkspaceWriter& writer, std::string_view id, const Value& body) {
  const std::string name = TRY(required_text_field(member(body, "name"), "Connection name", 80));
  const std::string base_url = TRY(required_text_field(member(body, "base_url"), "Service address", 2048));
  const std::string protocol = text_member(body, "protocol").value_or("");
  auto raw_key = text_member(body, "api_key");
  const std::string key(raw_key ? core::unicode::trim(*raw_key) : std::string_view());
  // An absent or blank key means that the stored one stays; it is not a request to remove it.
  const bool key_supplied = !key.empty();
  if (key_supplied && key_text_is_invalid(key)) return core::fail("The API key is invalid");

  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  Value* connection = find_entry(config["connections"], id);
  if (connection == nullptr) return core::fail(std::string(kConnectionGone));

  const std::string stored_protocol = core::json::member_text(*connection, "protocol");
  const std::string stored_url = core::json::member_text(*connection, "base_url");
  bool significant = true;
  // Model capabilities were checked against the connection's protocol when the models were saved,
  // so the protocol may change only when no model uses the connection.
  if (stored_protocol != protocol) {
    const Value& models = config["models"];
    if (models.is_array())
      for (const Value& m : models)
        if (text_is(member(m, "connection_id"), id))
          return core::fail("Remove this connection's models before changing its protocol");
  } else if (stored_url == base_url && !key_supplied) {
    // Nothing differs, so there is no save and updated_at keeps its value.
    if (core::json::member_text(*connection, "name") == name) return config_view(config);
    // A rename alone keeps the revision, the verified marks, the selections and the
    // authorizations.
    significant = false;
  }
  if (significant) {
    TRY(check_protocol_supported(protocol));
    TRY(validate_service_address(base_url));
    // A key entered for one service is never sent to another: a new scheme, host or port needs
    // the key again.
    auto old_origin = service_origin(stored_url);
    // A stored address whose origin can't be read counts as a different one and needs the key
    // again. Changing only the path, say from /v1 to /v2, keeps the origin and so the stored key.
    if (!key_supplied && (!old_origin || *old_origin != TRY(service_origin(base_url))))
      return core::fail(std::string(kKeyForNewAddress));
  }
  // Read before key_ref is overwritten below, since the old key has to be found again for removal
  // after the save.
  const std::string old_ref = key_ref_of(*connection);
  std::string new_ref;
  if (key_supplied) {
    // A replacement key gets a name of its own and does not overwrite the old one. Until the save
    // succeeds, the stored configuration still names the old key, and that key must still work.
    new_ref = "credential-" + core::new_uuid_v4();
    TRY(store_connection_key(new_ref, key));
    (*connection)["key_ref"] = new_ref;
  }
  (*connection)["name"] = name;
  (*connection)["protocol"] = protocol;
  (*connection)["base_url"] = base_url;
  (*connection)["updated_at"] = now();
  if (significant) {
    (*connection)["revision"] = core::new_uuid_v4();
    // The new revision no longer equals the connection_revision that set_authorization recorded
    // earlier. The connection's models must then be verified again before they can be chosen, so
    // their marks are emptied and references to them cleared.
    const std::vector<std::string> model_ids = model_ids_of_connection(config, id);
    for (Value& m : config["models"])
      if (text_is(member(m, "connection_id"), id)) m["verified"] = Value::object();
    for (const auto& m : model_ids) clear_model_references(config, m);
    // Runs after the verified marks are emptied, because it is given only the configuration and
    // has to see the models as they now stand.
    revoke_unverified_authorizations(config);
  }
  // On failure the new key is taken out, and the stored configuration goes on with the old key,
  // which has not been touched.
  if (auto saved = save_cloud_config(conn, config); !saved) {
    if (!new_ref.empty()) (void)delete_connection_key(new_ref);
    return core::fail(saved.error());
  }
  // The old key may go only now that the saved configuration names the new one. A failed removal
  // is ignored: the update itself has succeeded.
  if (!new_ref.empty()) (void)delete_connection_key(old_ref);
  return config_view(config);
}

// Works in the opposite order to create_connection: the configuration is saved first and the key
// deleted last. If the save fails, the connection is still there with its key.
Answer delete_connection(workspace_database::WorkspaceWriter& writer, std::string_view id) {
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  const Value connection = TRY(find_connection(config, id));
  // Taken from the copied entry before the lists are replaced, as the key is deleted after the
  // entry has left the configuration.
  const std::string ref = key_ref_of(connection);
  ConnectionRemoval removal = remove_connection_lists(config, id);
  // Removing a connection takes its models along, so selections that point to those models have to
  // be cleared too.
  for (const auto& m : removal.removed_model_ids) clear_model_references(config, m);
  config["connections"] = std::move(removal.connections);
  config["models"] = std::move(removal.models);
  revoke_unverified_authorizations(config);
  TRY(save_cloud_config(conn, config));
  Value view = config_view(config);
  // The connection is already gone from the saved configuration, so a key that could not be
  // deleted is reported as a flag in a successful answer, not as a failure.
  if (!delete_connection_key(ref)) view["credential_cleanup_pending"] = true;
  return view;
}

// ---- models

core::Result<std::pair<std::string, std::string>> model_texts(const Value& body) {
  // The body's model_id is the provider's name for the model. It is distinct from the entry's own
  // id, which create_model makes with the prefix "model-" and by which selections refer to the
  // model.
  std::string name = TRY(required_text_field(member(body, "name"), "Model name", 120));
  std::string model_id = TRY(required_text_field(member(body, "model_id"), "Model identifier", 300));
  return std::pair{std::move(name), std::move(model_id)};
}

Value string_array(const std::vector<std::string>& items) {
  Value out = Value::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

// The connection has to be found before the capabilities are checked, because its protocol decides
// which are allowed. The new entry starts with an empty verified object, so it can't serve a role
// until it has been verified.
Answer create_model(workspace_database::WorkspaceWriter& writer, const Value& body) {
  auto connection_id = text_member(body, "connection_id");
  if (!connection_id || connection_id->empty()) return core::fail("Choose a connection");
  auto [name, model_id] = TRY(model_texts(body));
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  const Value connection = TRY(find_connection(config, *connection_id));
  const auto capabilities =
      TRY(validate_capabilities(core::json::member_text(connection, "protocol"), member(body, "capabilities")));
  config["models"].push_back({{"id", "model-" + core::new_uuid_v4()},
                              {"connection_id", *connection_id},
                              {"name", name},
                              {"model_id", model_id},
                              {"capabilities", string_array(capabilities)},
                              {"revision", core::new_uuid_v4()},
                              {"verified", Value::object()},
                              {"created_at", now()},
                              {"updated_at", now()}});
  return save_and_view(conn, config);
}

Answer update_model(workspace_database::WorkspaceWriter& writer, std::string_view id, const Value& body) {
  auto [name, model_id] = TRY(model_texts(body));
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  Value* model = find_entry(config["models"], id);
  if (model == nullptr) return core::fail(std::string(kModelGone));
  // Looked up even for a plain rename, so a model whose connection is missing fails here before
  // anything is changed.
  const Value connection = TRY(find_connection(config, core::json::member_text(*model, "connection_id")));
  // Capabilities are compared as a set, so listing the same ones in another order is not a change.
  // With the same provider identifier too, at most the name differs, and verification and
  // selections stay.
  if (core::json::member_text(*model, "model_id") == model_id &&
      same_string_set(member(*model, "capabilities"), member(body, "capabilities"))) {
    if (core::json::member_text(*model, "name") == name) return config_view(config);
  } else {
    // Another identifier or other capabilities make it a different model in effect: what was
    // verified no longer applies, so the revision changes, the marks are emptied, and selections
    // and authorizations are dropped.
    const auto capabilities =
        TRY(validate_capabilities(core::json::member_text(connection, "protocol"), member(body, "capabilities")));
    (*model)["revision"] = core::new_uuid_v4();
    (*model)["model_id"] = model_id;
    (*model)["capabilities"] = string_array(capabilities);
    (*model)["verified"] = Value::object();
    clear_model_references(config, id);
    revoke_unverified_authorizations(config);
    // Both calls above may alter the configuration, so the earlier pointer is not relied on and
    // the entry is looked up afresh before the name is written.
    model = find_entry(config["models"], id);
  }
  (*model)["name"] = name;
  (*model)["updated_at"] = now();
  return save_and_view(conn, config);
}

Answer delete_model(workspace_database::WorkspaceWriter& writer, std::string_view id) {
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  // Without this check an unknown id would pass the filter below unnoticed and be answered as a
  // successful deletion.
  if (!position_by_id(config["models"], id).found) return core::fail(std::string(kModelGone));
  clear_model_references(config, id);
  Value kept = Value::array();
  for (const Value& m : config["models"])
    if (!text_is(member(m, "id"), id)) kept.push_back(m);
  config["models"] = std::move(kept);
  // Runs once the model has left the list, so an authorization that depended on it no longer finds
  // a verified model.
  revoke_unverified_authorizations(config);
  return save_and_view(conn, config);
}

// ---- selections, authorisation, redaction

bool catalogue_supports_role(std::string_view role) {
  // One supported protocol that can serve the role is enough. This asks what the program can do at
  // all, not what the user has set up.
  for (const Value& e : protocol_catalog())
    if (core::json::is_true(member(e, "supported")) && protocol_supports_role(core::json::member_text(e, "id"), role))
      return true;
  return false;
}

Answer set_redaction(workspace_database::WorkspaceWriter& writer, const Value& body) {
  // Only a real JSON boolean counts: a missing member, "true" as text or the number 1 is refused,
  // so the setting never changes by a guess.
  if (!member(body, "enabled").is_boolean()) return core::fail("Text redaction needs an on or off value");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  config["redaction"]["enabled"] = member(body, "enabled");
  config["redaction"]["updated_at"] = now();
  return save_and_view(conn, config);
}

// Turns automatic processing for one role on or off. Turning it on ties the consent to one
// verified model and its connection, as they are at that moment.
Answer set_authorization(workspace_database::WorkspaceWriter& writer, const Value& body) {
  const std::string role = text_member(body, "role").value_or("");
  if (!is_task_key(role)) return core::fail("Unknown cloud capability");
  if (!member(body, "enabled").is_boolean()) return core::fail("Authorization needs an on or off value");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  // Switching off comes before the checks on adapter, model and connection, so consent can be
  // withdrawn even when the model or its connection is gone. The role stays in the configuration
  // as false, and its recorded destination is erased.
  if (!core::json::is_true(member(body, "enabled"))) {
    config["authorization"][role] = false;
    if (config["authorization_destinations"].is_object()) config["authorization_destinations"].erase(role);
    return save_and_view(conn, config);
  }
  if (!catalogue_supports_role(role)) return core::fail("This capability does not have a supported adapter yet");
  std::string model_id = text_member(body, "model_id").value_or("");
  // With no model named, the global selection for the role stands in, and it must be a cloud
  // selection that is available now. A local choice can't be authorized this way.
  if (model_id.empty()) {
    const Value selection = effective_selection(config, "global", "", role, "");
    if (!text_is(member(selection, "mode"), "cloud") || !core::json::is_true(member(selection, "available")))
      return core::fail("Select a verified cloud model for this capability before enabling automatic processing.");
    if (!member(selection, "model_id").is_string()) return core::fail("The selected cloud model is missing");
    model_id = selection["model_id"];
  }
  // The model is checked for this role whether it came from the body or from the selection.
  auto model = find_verified_model(config, model_id, role);
  if (!model) return core::fail("Choose a cloud model verified for this capability");
  const std::string model_connection = core::json::member_text(*model, "connection_id");
  std::string connection_id = text_member(body, "connection_id").value_or("");
  // The connection is optional in the body. When given, it must be the model's own, so a caller
  // holding an outdated pairing gets an error and does not authorize another service.
  if (connection_id.empty()) connection_id = model_connection;
  if (connection_id != model_connection) return core::fail("The selected model does not belong to that connection");
  const Value connection = TRY(find_connection(config, connection_id));
  config["authorization"][role] = true;
  // Here model_id is the entry's own id and provider_model_id the name the service knows. The two
  // revisions record exactly what was agreed to: a later significant edit gives the entry a new
  // revision that differs from the recorded one.
  config["authorization_destinations"][role] = {{"connection_id", connection_id},
                                                {"model_id", member(*model, "id")},
                                                {"provider_model_id", member(*model, "model_id")},
                                                {"model_revision", member(*model, "revision")},
                                                {"connection_revision", member(connection, "revision")},
                                                {"authorized_at", now()}};
  return save_and_view(conn, config);
}

// The recording the scope belongs to ("" for global), or the failure of its check.
core::Result<std::string> scope_memo(storage::Connection& conn, std::string_view scope, std::string_view scope_id) {
  // The global scope ignores scope_id, so no recording is looked up for it.
  if (scope == "global") return std::string();
  if (scope == "memo") {
    if (!TRY(storage::memo_exists(conn, scope_id))) return core::fail("This recording no longer exists");
    return std::string(scope_id);
  }
  if (scope == "conversation") return conversation_recording(conn, scope_id);
  return core::fail("Unknown selection scope");
}

Answer read_selection(workspace_database::WorkspaceWriter& writer, std::string_view query) {
  auto q = query_pairs(query);
  // An empty query reads the global chat selection. The defaults apply only when a name is absent:
  // "scope=" gives an empty scope, which scope_memo refuses.
  const std::string scope = q.contains("scope") ? q["scope"] : "global";
  const std::string scope_id = q.contains("scope_id") ? q["scope_id"] : "";
  const std::string role = q.contains("role") ? q["role"] : "chat";
  if (!is_task_key(role)) return core::fail("Unknown cloud capability");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  const std::string memo = TRY(scope_memo(conn, scope, scope_id));
  const Value config = TRY(load_cloud_config(conn));
  auto stored = stored_selection(config, scope, scope_id, role);
  // "resolved" is what applies in the end, while "explicit" is what was stored at this very scope.
  // Null there means that nothing was chosen at this level.
  return Value{{"resolved", selection_view(conn, config, scope, scope_id, role, scope == "conversation" ? memo : "")},
               {"explicit", stored ? *stored : Value(nullptr)}};
}

// Stores one choice for a role at the global, recording or conversation level. The body is checked
// in full before the writer is taken; the recording, conversation and model are checked under it.
Answer write_selection(workspace_database::WorkspaceWriter& writer, const Value& body) {
  const std::string role = text_member(body, "role").value_or("");
  if (!is_task_key(role)) return core::fail("Unknown cloud capability");
  // A missing mode and one the filter refuses both end up as the empty string, so one test covers
  // them.
  const std::string mode = shared_rules::route_choice_filter(text_member(body, "mode")).value_or("");
  if (mode.empty()) return core::fail("Choose local, cloud, or follow global");
  const std::string scope = text_member(body, "scope").value_or("global");
  if (scope != "global" && scope != "memo" && scope != "conversation") return core::fail("Unknown selection scope");
  const std::string scope_id = text_member(body, "scope_id").value_or("");
  if (core::unicode::scalar_count(scope_id) > 128) return core::fail("The recording or conversation identity is invalid");
  // The trim is only for the test: a scope_id of blanks is refused, but an accepted one is used
  // exactly as sent.
  if (scope != "global" && core::unicode::trim(scope_id).empty())
    return core::fail("A recording or conversation identity is required");
  // Global is the level that the others fall back to, so "inherit" there would have nothing to
  // follow.
  if (scope == "global" && mode == "inherit") return core::fail("The global selection cannot follow another scope");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  Value config = TRY(load_cloud_config(conn));
  // A conversation stored without a recording may still choose local work, but never the cloud.
  const std::string memo =
      scope == "conversation" ? TRY(conversation_recording_or_none(conn, scope_id)) : TRY(scope_memo(conn, scope, scope_id));
  // Only a conversation's selection names a recording: the conversation's own.
  Value selection = {{"mode", mode}, {"memo_id", scope == "conversation" ? memo : std::string()}};
  // Only a cloud choice carries a model_id. A choice of local or inherit replaces the whole entry,
  // so an earlier model does not linger in it.
  if (mode == "cloud") {
    auto model = find_verified_model(config, text_member(body, "model_id").value_or(""), role);
    if (!model) return core::fail("Choose a cloud model verified for this capability");
    if (scope == "conversation" && memo.empty())
      return core::fail("Cloud chat is limited to a single recording. Choose a recording for this conversation.");
    selection["model_id"] = member(*model, "id");
  }
  Value& selections = config["selections"];
  // A global chat choice lands at selections.global.chat, one for recording r1 at
  // selections.memos.r1.chat. Other roles at the same level keep their entries.
  if (scope == "global") selections["global"][role] = selection;
  else selections[scope == "memo" ? "memos" : "conversations"][scope_id][role] = selection;
  TRY(save_selection_change(conn, config, scope, role, mode));
  // Worked out from the changed configuration after the save, so a choice of "inherit" shows at
  // once what it leads to.
  return Value{{"selection", selection},
               {"resolved", selection_view(conn, config, scope, scope_id, role, scope == "conversation" ? memo : "")}};
}

Answer list_memo_runs(workspace_database::WorkspaceWriter& writer, std::string_view query) {
  auto q = query_pairs(query);
  const std::string memo_id = q.contains("memo_id") ? q["memo_id"] : "";
  if (memo_id.empty()) return core::fail("A recording identity is required");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  if (!TRY(storage::memo_exists(conn, memo_id))) return core::fail("This recording no longer exists");
  Value runs = Value::array();
  for (Value& r : TRY(list_runs(conn, memo_id, ""))) runs.push_back(std::move(r));
  // Then the recording's audio runs and index runs, each list as it is: not merged by time.
  const RecordingRunListings others = recording_run_listings();
  // The listings are a copy, so the lock in app_ports.cc is not held while they query the
  // database. An empty one is skipped, but a failure in either fails the whole answer, not just
  // its part.
  for (const RecordingRunListing* listing : {&others.audio, &others.index})
    if (*listing)
      for (Value& r : TRY((*listing)(conn, memo_id))) runs.push_back(std::move(r));
  return Value{{"runs", std::move(runs)}};
}

Answer list_conversations(workspace_database::WorkspaceWriter& writer, std::string_view query) {
  auto q = query_pairs(query);
  const std::string memo_id = q.contains("memo_id") ? q["memo_id"] : "";
  if (memo_id.empty()) return core::fail("A recording identity is required");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  if (!TRY(storage::memo_exists(conn, memo_id))) return core::fail("This recording no longer exists");
  std::vector<std::string> ids;
  {
    // The ids are gathered first and the statement ends with this block, so it is no longer open
    // when conversation_record uses the same connection. Rows with equal updated_at are ordered by
    // rowid, higher first, which keeps the order stable.
    storage::Statement st = TRY(conn.prepare(
        "SELECT id FROM cloud_conversations WHERE memo_id=?1 ORDER BY updated_at DESC, rowid DESC"));
    TRY(st.bind_text(1, memo_id));
    while (TRY(st.step())) ids.push_back(st.text(0));
  }
  Value conversations = Value::array();
  for (const auto& id : ids) conversations.push_back(TRY(conversation_record(conn, id)));
  return Value{{"memo_id", memo_id}, {"conversations", std::move(conversations)}};
}

Answer new_conversation(workspace_database::WorkspaceWriter& writer, const Value& body) {
  const std::string memo_id = text_member(body, "memo_id").value_or("");
  if (memo_id.empty()) return core::fail("A recording identity is required");
  const std::string title = text_member(body, "title").value_or("");
  if (core::unicode::scalar_count(title) > 200) return core::fail("The conversation title is too long");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  const Value created = TRY(create_conversation(conn, memo_id, title));
  // The new conversation is read back through conversation_detail, so it has the shape that a GET
  // of it returns, here placed under "conversation".
  return Value{{"conversation", TRY(conversation_detail(conn, core::json::member_text(created, "id")))}};
}

// Does what write_selection does for a conversation, with the role fixed to chat. It is stricter
// about the recording: conversation_recording must succeed for a local choice as well as for a
// cloud one.
Answer conversation_selection(workspace_database::WorkspaceWriter& writer, std::string_view id, const Value& body) {
  const std::string mode = shared_rules::route_choice_filter(text_member(body, "mode")).value_or("");
  if (mode.empty()) return core::fail("Choose local, cloud, or follow global");
  auto guard = TRY(take_writer(writer));
  storage::Connection& conn = guard.connection();
  // The recording comes from the stored conversation, so a memo_id in the body has no effect.
  const std::string memo_id = TRY(conversation_recording(conn, id));
  Value config = TRY(load_cloud_config(conn));
  Value selection = {{"mode", mode}, {"memo_id", memo_id}};
  if (mode == "cloud") {
    auto model = find_verified_model(config, text_member(body, "model_id").value_or(""), "chat");
    if (!model) return core::fail("Choose a cloud model verified for chat");
    selection["model_id"] = member(*model, "id");
  }
  config["selections"]["conversations"][std::string(id)]["chat"] = selection;
  TRY(save_selection_change(conn, config, "conversation", "chat", mode));
  return Value{{"selection", selection}, {"resolved", selection_view(conn, config, "conversation", id, "chat", memo_id)}};
}

Answer cancel_question(workspace_database::WorkspaceWriter& writer, std::string_view id, const Value& body) {
  const std::string run_id = text_member(body, "run_id").value_or("");
  if (run_id.empty()) return core::fail("A run identifier is required");
  {
    // The writer is needed only to check the conversation. The block releases it before the cancel
    // request, which works on a running turn and not on the database.
    auto guard = TRY(take_writer(writer));
    TRY(conversation_recording(guard.connection(), id));
  }
  TRY(request_cancel(id, run_id));
  // Only the flag is raised: the running turn ends itself, so nothing claims the request stopped.
  return Value{{"accepted", true}, {"in_flight_request_aborted", false}};
}

// Runs one turn and returns when submit_run does. The version access taken first is held in a
// local until then, so it covers the whole turn.
Answer send_question(workspace_database::WorkspaceWriter& writer, std::string_view id, const Value& body) {
  const auto hold = TRY(version_access::acquire_version_access(true));
  auto raw = text_member(body, "question");
  const std::string question(raw ? core::unicode::trim(*raw) : std::string_view());
  if (question.empty()) return core::fail("Enter a question");
  // Counted after trimming and in Unicode scalars, so a question in a script with several bytes
  // per character gets the same 8000.
  if (core::unicode::scalar_count(question) > 8000) return core::fail("Enter a question of at most 8000 characters");
  // The caller may choose the id, and must do so to be able to cancel: cancel_question needs the
  // run_id while this call has not yet returned. An id that is given has to parse as a UUID.
  std::string run_id = text_member(body, "run_id").value_or("");
  if (!run_id.empty() && !core::Uuid::parse(run_id)) return core::fail("The run identifier is invalid");
  if (run_id.empty()) run_id = core::new_uuid_v4();
  {
    // The guard ends with this block. submit_run gets the writer itself through cloud_app, and
    // holding it here would keep it locked throughout the network call.
    auto guard = TRY(take_writer(writer));
    TRY(conversation_recording(guard.connection(), id));
  }
  // Must stay alive until submit_run returns, because the turn watches the cancel flag that this
  // object provides.
  const InflightCloudRequest registration = TRY(register_inflight_request(run_id, id));
  // Leaving the member out is fine, but once present it must be a boolean, so an explicit null is
  // refused too.
  if (body.is_object() && body.contains("use_cloud_index") && !member(body, "use_cloud_index").is_boolean())
    return core::fail("Choose whether to use the recording's cloud index");
  return submit_run(cloud_app(writer), id, question, run_id, registration.cancel_flag(), member(body, "cloud_submission"),
                    body);
}

Answer conversation_command(workspace_database::WorkspaceWriter& writer, const std::vector<std::string>& segments,
                            std::string_view method, const Value& body) {
  // "cloud/conversations/" reaches this with an empty third piece, so both the count and the text
  // are tested.
  if (segments.size() < 3 || segments[2].empty()) return core::fail("A conversation identity is required");
  const std::string& id = segments[2];
  // The number of pieces must match exactly: "cloud/conversations/c1/messages/" splits into five
  // and ends at the unsupported answer.
  if (segments.size() == 3 && method == "GET") {
    auto guard = TRY(take_writer(writer));
    return conversation_detail(guard.connection(), id);
  }
  if (segments.size() == 4 && segments[3] == "selection" && method == "PUT") return conversation_selection(writer, id, body);
  if (segments.size() == 4 && segments[3] == "messages" && method == "POST")
    return send_question(writer, id, body);
  if (segments.size() == 4 && segments[3] == "cancel" && method == "POST") return cancel_question(writer, id, body);
  return core::fail("This cloud conversation operation is not supported");
}

}  // namespace

// Builds what the page may see from a copy, so erasing key_ref here does not touch the
// configuration that the handlers save.
Value config_view(const Value& config) {
  Value view = config;
  if (view["connections"].is_array()) {
    for (Value& c : view["connections"]) {
      if (!c.is_object()) continue;
      bool configured = false;
      // The key is read only to learn whether it is there. Its value is dropped at once and only
      // the yes or no goes into the view.
      if (auto ref = core::json::as_string(member(c, "key_ref"))) configured = read_connection_key(*ref).has_value();
      c.erase("key_ref");
      c["key_configured"] = configured;
    }
  }
  if (view["models"].is_array())
    for (Value& m : view["models"]) m = attach_connection_name(m, config["connections"]);
  // The probe reads a name nothing is stored under: a working store answers "no such item".
  bool available = false;
  // If the entry can't be opened or the read itself fails, available stays false and the view
  // gives the reason.
  if (auto entry = open_key_entry("availability-probe")) available = entry->store->read(kKeyService, entry->account).has_value();
  view["secure_store"] = {{"available", available},
                          {"reason", available ? "" : "The system secure store is not available. Cloud keys cannot be saved."}};
  view["protocols"] = protocol_catalog();
  // These values are fixed and do not depend on the configuration; they tell the page which kinds
  // of work can be run.
  view["execution"] = {{"summary", true},
                       {"chat", true},
                       {"chat_scope", "single-recording"},
                       {"transcription", false},
                       {"transcription_file", true},
                       {"transcription_live", true},
                       {"embeddings", true},
                       {"embeddings_scope", "single-recording-opt-in"},
                       {"contract_version", "cloud-text-v1"}};
  return view;
}

// Chooses the handler by exact path and method first, then by prefix for paths that carry an id.
// It holds no writer itself except for reading the configuration, because the handlers take their
// own.
core::Result<Value> handle_cloud_command(workspace_database::WorkspaceWriter& writer, std::string_view path,
                                         std::string_view method, const Value& body, std::string_view query) {
  const std::vector<std::string> s = split_path(path);
  const auto is = [&](std::string_view p, std::string_view m) { return path == p && method == m; };
  if (is("cloud/conversations", "GET")) return list_conversations(writer, query);
  if (is("cloud/conversations", "POST")) return new_conversation(writer, body);
  if (is("cloud/authorization", "PUT")) return set_authorization(writer, body);
  if (is("cloud/config", "GET")) {
    auto guard = TRY(take_writer(writer));
    return config_view(TRY(load_cloud_config(guard.connection())));
  }
  if (is("cloud/models", "POST")) return create_model(writer, body);
  if (is("cloud/runs", "GET")) return list_memo_runs(writer, query);
  if (is("cloud/connections", "POST")) return create_connection(writer, body);
  if (is("cloud/redaction", "PUT")) return set_redaction(writer, body);
  if (is("cloud/selection", "PUT")) return write_selection(writer, body);
  if (is("cloud/selection", "GET")) return read_selection(writer, query);
  if (path.starts_with("cloud/conversations/")) return conversation_command(writer, s, method, body);
  // The prefix contains two slashes, so s[2] exists even when nothing follows the second.
  if (path.starts_with("cloud/connections/") && method == "PUT") return update_connection(writer, s[2], body);
  if (path.starts_with("cloud/connections/") && method == "DELETE") return delete_connection(writer, s[2]);
  if (path.starts_with("cloud/models/") && s.size() == 3 && method == "PUT") return update_model(writer, s[2], body);
  if (path.starts_with("cloud/models/") && s.size() == 3 && method == "DELETE") return delete_model(writer, s[2]);
  // For "cloud/models/m1/verify" the id is "m1". The PUT and DELETE routes above require three
  // pieces, so this longer path can't match them.
  if (path.starts_with("cloud/models/") && path.ends_with("/verify") && method == "POST")
    return verify_model(writer, s[2]);
  // Also reached when the path is known but the method is not, such as GET on cloud/redaction.
  return core::fail(std::string(kUnsupportedOperation));
}

}  // namespace cloud_ai
