#pragma once
// One tool call forwarded to the desktop program over its MCP local socket: one request frame
// (4-byte big-endian length, then compact JSON) and one reply frame on a connection of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace vesperlyn_mcp {

inline constexpr uint32_t kMaxFrame = 131072;

struct ToolError {
  std::string code;
  std::string message;
  bool retryable = false;
};

// A record with `retryable` false.
ToolError make_error(std::string code, std::string message);
ToolError unavailable();       // APP_NOT_RUNNING
ToolError interrupted();       // BUSY, the connection broke
ToolError timed_out();         // BUSY, no answer in time
ToolError not_configured();    // CONNECTION_NOT_CONFIGURED
ToolError upgrade_required();  // UPGRADE_REQUIRED
// {"error": {"code", "message", "retryable"}}
core::json::Value error_value(const ToolError& e);
// All three members with their types; other members are ignored.
std::optional<ToolError> read_tool_error(const core::json::Value& v);

struct Request {
  uint32_t version = 1;
  std::string token;
  std::string tool;
  core::json::Value arguments = core::json::Value::object();
};
// Compact, members in the order version, token, tool, arguments.
std::string encode_request(const Request& r);

// The reply payload: {"Ok": value} or {"Err": ToolError}; anything else is UPGRADE_REQUIRED.
std::expected<core::json::Value, ToolError> read_reply(std::string_view payload);

struct CallOptions {
  const core::Clock* clock = &core::real_clock();
  std::chrono::nanoseconds limit = std::chrono::seconds(15);
};

// The endpoint is the socket's path. Before the token goes out, the folder holding the socket and
// the process answering on it must both belong to this user.
std::expected<core::json::Value, ToolError> call(std::string_view endpoint, Request request,
                                                 const CallOptions& options = {});

}  // namespace vesperlyn_mcp
