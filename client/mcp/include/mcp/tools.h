#pragma once
// The bridge's fixed catalogue of five read-only tools over the user's recordings. The program's
// MCP page shows the same list, so both read it from here.
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vesperlyn_mcp {

inline constexpr std::string_view kServerName = "vesperlyn";
inline constexpr std::string_view kServerVersion = "0.1.0";

namespace tools {

// The five tool descriptions, in catalogue order, built afresh on each call.
std::vector<core::json::Value> definitions();

// Whether `name` is one of the five names, byte for byte.
bool is_tool_name(std::string_view name);

inline constexpr std::string_view kGetStatus = "vesperlyn_get_status";

}  // namespace tools
}  // namespace vesperlyn_mcp
