#pragma once
// The cloud configuration: one JSON document, the record of kind and id "cloud_config", holding
// the connections (service address, protocol, key reference), their models, the stored
// selections, the automatic-sending authorisations with their destinations and the pre-send
// redaction switch. Keys never enter it (see keys.h).
//
// No lock of its own: callers that change it load, change and save with the workspace writer
// held. Every save advances `revision`, so work that released the writer (network probes) can
// tell that the document changed meanwhile.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/clock.h"
#include "storage/sqlite.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr std::string_view kModelGone = "This cloud model no longer exists";
inline constexpr std::string_view kConnectionGone = "This cloud connection no longer exists";
inline constexpr std::string_view kResolvedModelMissing = "The resolved cloud model is missing";

Value default_cloud_config();
// The stored document with the load normalisation applied (nothing is written back), or the
// database's or parser's text.
core::Result<Value> load_cloud_config(storage::Connection& conn);
// Advances `revision`, stamps `updated_at` and saves; changes `config` itself.
core::Status save_cloud_config(storage::Connection& conn, Value& config, const core::Clock& clock = core::real_clock());

core::Result<Value> find_model(const Value& config, std::string_view model_id);
core::Result<Value> find_connection(const Value& config, std::string_view connection_id);
bool is_capability_verified(const Value& model, std::string_view capability);
Value attach_connection_name(const Value& model, const Value& connections);
std::optional<Value> find_verified_model(const Value& config, std::string_view model_id, std::string_view capability);

struct Position {
  bool found = false;
  size_t index = 0;  // the element count when not found
};
Position position_by_id(const Value& array, std::string_view id);

// The destination of a selection ({model_id, source}): eleven members copied from the model, its
// connection, the selection and the document.
core::Result<Value> build_resolved_model(const Value& config, const Value& selection);
// The value without `key_ref` and `redaction_policy`: what run records, receipts and replies hold.
Value clone_resolved_model(const Value& value);
bool is_destination_authorized(const Value& config, std::string_view task, const Value& destination);

// Accepts an absolute https address with a host and no credentials, query or fragment; plain http
// only for a loopback host.
core::Status validate_service_address(std::string_view address);

// The scheme, lower-cased host and port (explicit or the scheme's default) of a valid address:
// a key entered for one origin is never sent to another.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};
core::Result<Origin> service_origin(std::string_view address);

struct ConnectionRemoval {
  Value connections;
  Value models;
  std::vector<std::string> removed_model_ids;
};
ConnectionRemoval remove_connection_lists(const Value& config, std::string_view connection_id);

// The ids of the models of a connection, in order; a model without a text id has none.
std::vector<std::string> model_ids_of_connection(const Value& config, std::string_view connection_id);

}  // namespace cloud_ai
