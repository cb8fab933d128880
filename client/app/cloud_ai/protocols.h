#pragma once
// The protocol catalogue, the capability vocabulary of cloud models, and the request builders and
// reply readers of the text and embedding protocols (used only by send_request).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr std::string_view kUnsupportedProtocol = "Choose a supported protocol";
inline constexpr std::string_view kProtocolNotSupportedYet = "This protocol is not supported yet";

// The six entries {id, transport, roles, supported}, built anew on every call.
Value protocol_catalog();
std::optional<Value> describe_protocol(std::string_view protocol);
bool protocol_supports_role(std::string_view protocol, std::string_view role);
core::Status check_protocol_supported(std::string_view protocol);
core::Result<std::vector<std::string>> validate_capabilities(std::string_view protocol, const Value& capabilities);
bool same_string_set(const Value& a, const Value& b);

struct AdapterInput {
  std::string base_url;
  std::string key;
  std::string model;
  std::string system_prompt;
  std::vector<Value> messages;  // {role, content}
  uint32_t max_tokens = 0;
  bool json_output = false;
};

struct AdapterRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // holds the key: never logged
  Value body;
};

// kProtocolNotSupportedYet for every protocol but the two text ones and the embeddings one.
core::Result<AdapterRequest> build_adapter_request(std::string_view protocol, const AdapterInput& input);
core::Result<std::string> read_adapter_reply(std::string_view protocol, const Value& reply);

}  // namespace cloud_ai
