/*
 * Keeps the cloud settings document usable and answers questions about it. The load repairs the
 * shape of what is stored, so later code can index the main members without checking them, and
 * each save numbers the document anew. A selection becomes a resolved destination through its
 * model and that model's connection, and the destination is then compared with the grant recorded
 * for a task. The address functions do not touch the document: they work on plain text with
 * libcurl's URL parser.
 */
#include "cloud_ai/config.h"

#include <curl/curl.h>

#include <memory>

#include "core/time.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {

using core::json::member;
using core::json::text_is;

namespace {

constexpr std::string_view kKind = "cloud_config";
// The load leaves a boolean for each of these. The default document names four tasks, so
// transcription_file and transcription_live are added as false.
constexpr const char* kAuthorizationTasks[] = {"summary", "chat", "transcription", "transcription_file",
                                     "transcription_live", "embeddings"};

const Value& at_or_null(const Value& v, std::string_view key) { return member(v, key); }

bool text_equals(const Value& v, std::string_view text) { return text_is(v, text); }

// A missing key or a non-object gives null, so a resolved model has the same members even when its
// sources lack some.
Value copy_or_null(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? Value(nullptr) : *it;
}

}  // namespace

Value default_cloud_config() {
  Value config = Value::object();
  config["id"] = "cloud_config";
  config["version"] = 1;
  config["revision"] = 0;
  config["connections"] = Value::array();
  config["models"] = Value::array();
  config["selections"] = {{"global", Value::object()}, {"memos", Value::object()}, {"conversations", Value::object()}};
  config["authorization"] = {{"summary", false}, {"chat", false}, {"transcription", false}, {"embeddings", false}};
  config["authorization_destinations"] = Value::object();
  config["redaction"] = {{"enabled", false}, {"updated_at", ""}};
  config["updated_at"] = "";
  return config;
}

// Reads the record or starts from the defaults, then replaces only members that are absent or of
// the wrong type, so one bad member does not cost the others. A failed read returns its error
// instead of defaults, because saving defaults afterwards would overwrite the stored settings.
core::Result<Value> load_cloud_config(storage::Connection& conn) {
  auto stored = workspace_database::find_record(conn, kKind, kKind);
  if (!stored) return core::fail(stored.error().message);
  Value config = *stored ? std::move(**stored) : default_cloud_config();
  if (!config.is_object()) config = Value::object();  // a damaged document reads as absent members
  const Value reference = default_cloud_config();
  for (const char* key : {"id", "version", "revision"})
    if (!config.contains(key)) config[key] = reference[key];
  for (const char* key : {"connections", "models"})
    if (!config[key].is_array()) config[key] = Value::array();
  if (!config["selections"].is_object()) config["selections"] = reference["selections"];
  for (const char* key : {"global", "memos", "conversations"})
    if (!config["selections"][key].is_object()) config["selections"][key] = Value::object();
  if (!config["authorization"].is_object()) config["authorization"] = reference["authorization"];
  // Anything but a real boolean becomes false, so a stored 1 or "true" never counts as permission.
  for (const char* key : kAuthorizationTasks)
    if (!config["authorization"][key].is_boolean()) config["authorization"][key] = false;
  if (!config["authorization_destinations"].is_object()) config["authorization_destinations"] = Value::object();
  if (!config["redaction"].is_object()) config["redaction"] = reference["redaction"];
  if (!config["redaction"]["enabled"].is_boolean()) config["redaction"]["enabled"] = false;
  for (Value& connection : config["connections"]) {
    if (!connection.is_object()) continue;
    // A connection without a text key_ref takes its own id as the reference: one with id "c1"
    // loads with key_ref "c1".
    if (!connection["key_ref"].is_string()) connection["key_ref"] = copy_or_null(connection, "id");
  }
  // Set even when the stored value differs, because the record is looked up by this fixed id.
  config["id"] = "cloud_config";
  return config;
}

// The caller's copy is changed before the write, so after a failed save it already holds the new
// revision and time. Revision 4 becomes 5; one that cannot be read as unsigned becomes 1.
core::Status save_cloud_config(storage::Connection& conn, Value& config, const core::Clock& clock) {
  auto revision = core::json::as_unsigned(member(config, "revision"));
  config["revision"] = revision ? *revision + 1 : 1;
  config["updated_at"] = core::now_rfc3339(clock);
  auto saved = workspace_database::save_record(conn, kKind, config);
  if (!saved) return core::fail(saved.error().message);
  return {};
}

namespace {

// The pointer refers into the array passed in and is valid only while that array lives unchanged.
// With duplicate ids the first entry wins.
const Value* find_by_id(const Value& array, std::string_view id) {
  if (!array.is_array()) return nullptr;
  for (const Value& entry : array)
    if (text_equals(member(entry, "id"), id)) return &entry;
  return nullptr;
}

}  // namespace

core::Result<Value> find_model(const Value& config, std::string_view model_id) {
  const Value* model = find_by_id(member(config, "models"), model_id);
  if (!model) return core::fail(std::string(kModelGone));
  return *model;
}

core::Result<Value> find_connection(const Value& config, std::string_view connection_id) {
  const Value* connection = find_by_id(member(config, "connections"), connection_id);
  if (!connection) return core::fail(std::string(kConnectionGone));
  return *connection;
}

// Needs both the recorded state "verified" and the capability in the model's own list, so dropping
// it from the list is enough to disable it while the old check result remains.
bool is_capability_verified(const Value& model, std::string_view capability) {
  if (!text_equals(member(member(member(model, "verified"), capability), "state"), "verified")) return false;
  const Value& capabilities = member(model, "capabilities");
  if (!capabilities.is_array()) return false;
  for (const Value& c : capabilities)
    if (text_equals(c, capability)) return true;
  return false;
}

// Works on a copy. The name is "" when no connection matches, and a model that is not an object
// comes back unchanged.
Value attach_connection_name(const Value& model, const Value& connections) {
  Value out = model;
  std::string name;
  if (connections.is_array()) {
    for (const Value& c : connections) {
      if (c.is_object() && member(c, "id") == member(model, "connection_id")) {
        name = core::json::text_or_empty(member(c, "name"));
        break;
      }
    }
  }
  if (out.is_object()) out["connection_name"] = name;
  return out;
}

// Tests id and capability together, so with duplicate ids it can return a later entry that is
// verified, where find_model would return the first.
std::optional<Value> find_verified_model(const Value& config, std::string_view model_id, std::string_view capability) {
  const Value& models = member(config, "models");
  if (!models.is_array()) return std::nullopt;
  for (const Value& m : models)
    if (text_equals(member(m, "id"), model_id) && is_capability_verified(m, capability)) return m;
  return std::nullopt;
}

// An array without the id gives its size, which is where an appended entry would land: 3 for three
// entries. A value that is not an array gives 0.
Position position_by_id(const Value& array, std::string_view id) {
  if (!array.is_array()) return {};
  for (size_t i = 0; i < array.size(); ++i)
    if (text_equals(member(array[i], "id"), id)) return {true, i};
  return {false, array.size()};
}

// The selection's model_id is the id inside this document, while the result's model_id is the
// model's own member of that name. A selection of "m1" whose model has model_id "large" gives
// internal_model_id "m1" and model_id "large".
core::Result<Value> build_resolved_model(const Value& config, const Value& selection) {
  auto model_id = core::json::as_string(member(selection, "model_id"));
  if (!model_id) return core::fail(std::string(kResolvedModelMissing));
  const Value model = TRY(find_model(config, *model_id));
  const Value connection =
      TRY(find_connection(config, core::json::as_string(member(model, "connection_id")).value_or("")));
  Value resolved = Value::object();
  resolved["connection_id"] = copy_or_null(connection, "id");
  // Revisions are copied as they stand now, which lets is_destination_authorized refuse a grant
  // once either one has changed.
  resolved["connection_revision"] = copy_or_null(connection, "revision");
  resolved["key_ref"] = copy_or_null(connection, "key_ref");
  resolved["internal_model_id"] = copy_or_null(model, "id");
  resolved["model_revision"] = copy_or_null(model, "revision");
  resolved["model_id"] = copy_or_null(model, "model_id");
  resolved["model_name"] = copy_or_null(model, "name");
  resolved["protocol"] = copy_or_null(connection, "protocol");
  resolved["base_url"] = copy_or_null(connection, "base_url");
  resolved["selection_source"] = copy_or_null(selection, "source");
  resolved["config_revision"] = copy_or_null(config, "revision");
  return resolved;
}

Value clone_resolved_model(const Value& value) {
  Value copy = value;
  if (copy.is_object()) {
    copy.erase("key_ref");
    copy.erase("redaction_policy");
  }
  return copy;
}

// The task's switch must be on and the grant must match the destination exactly. The names cross
// over: the grant's model_id is compared with internal_model_id, and its provider_model_id with
// model_id.
bool is_destination_authorized(const Value& config, std::string_view task, const Value& destination) {
  if (!core::json::is_true(at_or_null(member(config, "authorization"), task))) return false;
  const Value& granted = member(member(config, "authorization_destinations"), task);
  // The connection revision must also be text, because two absent revisions would compare equal as
  // null and let a missing grant pass this test.
  return member(granted, "connection_id") == member(destination, "connection_id") &&
         member(granted, "model_id") == member(destination, "internal_model_id") &&
         member(granted, "connection_revision").is_string() &&
         member(granted, "connection_revision") == member(destination, "connection_revision") &&
         member(granted, "provider_model_id") == member(destination, "model_id") &&
         member(granted, "model_revision") == member(destination, "model_revision");
}

namespace {

// Owns the libcurl handle and frees it on every return path. The handle is null when libcurl
// cannot allocate it.
struct ParsedUrl {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{curl_url(), &curl_url_cleanup};

  // libcurl allocates the returned text, so it is copied and then released with curl_free. An
  // absent part gives no value.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(url.get(), part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_local_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

}  // namespace

core::Status validate_service_address(std::string_view address) {
  ParsedUrl parsed;
  const std::string text(address);
  // Only an absolute address with a scheme parses; a bare host name does not.
  if (!parsed.url || text.find("://") == std::string::npos ||
      curl_url_set(parsed.url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("Enter a complete service address, including https://");
  const auto user = parsed.get(CURLUPART_USER);
  // An empty user name is tolerated, but a password part is refused even when empty.
  if ((user && !user->empty()) || parsed.get(CURLUPART_PASSWORD))
    return core::fail("Do not put credentials in the service address. Use the key field.");
  // libcurl drops an empty query or fragment, so the text itself is asked too.
  if (parsed.get(CURLUPART_QUERY) || parsed.get(CURLUPART_FRAGMENT) ||
      text.find_first_of("?#") != std::string::npos)
    return core::fail("The service address must not contain a query or fragment");
  const auto host = parsed.get(CURLUPART_HOST);
  if (!host || host->empty()) return core::fail("The service address needs a host");
  const std::string scheme = ascii_lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (is_local_host(*host)) return {};
    return core::fail("Remote cloud addresses must use HTTPS. HTTP is allowed only for loopback test services.");
  }
  return core::fail("Use an HTTPS service address");
}

// Validates first, so the parts read below belong to an accepted address. The path is left out:
// two addresses that differ only in path share an origin.
core::Result<Origin> service_origin(std::string_view address) {
  TRY(validate_service_address(address));
  ParsedUrl parsed;
  const std::string text(address);
  if (curl_url_set(parsed.url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("The service address is invalid");
  Origin origin;
  origin.scheme = ascii_lower(parsed.get(CURLUPART_SCHEME).value_or(""));
  origin.host = ascii_lower(parsed.get(CURLUPART_HOST).value_or(""));
  origin.port = parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return origin;
}

std::vector<std::string> model_ids_of_connection(const Value& config, std::string_view connection_id) {
  std::vector<std::string> out;
  const Value& models = member(config, "models");
  if (models.is_array())
    for (const Value& m : models)
      if (text_equals(member(m, "connection_id"), connection_id))
        if (auto id = core::json::as_string(member(m, "id"))) out.emplace_back(*id);
  return out;
}

// Leaves the document alone and returns the lists that should replace its own. Removed ids are
// collected from the untouched document; a model without a text id is dropped from the list but
// has no id to report.
ConnectionRemoval remove_connection_lists(const Value& config, std::string_view connection_id) {
  ConnectionRemoval out{Value::array(), Value::array(), model_ids_of_connection(config, connection_id)};
  const Value& connections = member(config, "connections");
  if (connections.is_array())
    for (const Value& c : connections)
      if (!text_equals(member(c, "id"), connection_id)) out.connections.push_back(c);
  const Value& models = member(config, "models");
  if (models.is_array()) {
    for (const Value& m : models) {
      if (!text_equals(member(m, "connection_id"), connection_id)) out.models.push_back(m);
    }
  }
  return out;
}

}  // namespace cloud_ai
