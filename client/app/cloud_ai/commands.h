#pragma once
// The cloud command surface of the page: one request (path, method, body, query) in, one JSON
// answer or one failure text out. Configuration commands hold the workspace writer from the load
// to the end (keys written and removed under it too), so two of them never interleave and the
// secure store never holds a reference the document lacks for longer than one command.
//
// The view the page sees never holds a key or a key reference: only whether a key is stored.
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr std::string_view kUnsupportedOperation = "This cloud operation is not supported";
inline constexpr std::string_view kKeyForNewAddress = "Enter the API key again for the new service address";

core::Result<Value> handle_cloud_command(workspace_database::WorkspaceWriter& writer, std::string_view path,
                                         std::string_view method, const Value& body, std::string_view query);

// The document without key references, with each key's presence, the store's state, the protocol
// catalogue and what cloud execution supports.
Value config_view(const Value& config);

}  // namespace cloud_ai
