#pragma once
// The bridge's side of one MCP connection: JSON-RPC messages, one per line, on a pair of
// descriptors (standard input and output in the program). Requests are answered as they come;
// each tool call to the app runs on a thread of its own, so a slow one holds up nothing else. The
// work a client can cause is bounded: a call beyond `max_calls` under way, or one whose thread
// cannot be started, is answered BUSY at once; listens hold no thread. A call the client cancels
// goes on with the app until it ends, and is not answered.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/clock.h"

namespace vesperlyn_mcp {

// The two settings, read once at start and never changed.
struct Bridge {
  std::string endpoint;
  std::string token;
};

// The settings from VESPERLYN_MCP_ENDPOINT and VESPERLYN_MCP_TOKEN; unset or not UTF-8 is empty.
Bridge bridge_from_environment();

struct ServeOptions {
  const core::Clock* clock = &core::real_clock();
  std::chrono::nanoseconds call_limit = std::chrono::seconds(15);
  // How long answers still being worked on may be written once the input has ended.
  std::chrono::nanoseconds drain = std::chrono::seconds(5);
  // A longer line is not kept: it is answered from what its first bytes say (a tool call BUSY, as
  // one too large for a frame), or as an invalid request.
  size_t max_line = size_t{4} << 20;
  // Tool calls waiting on the app at once.
  size_t max_calls = 64;
  // Listens held open at once; one more is completed as soon as it is acknowledged.
  size_t max_listens = 1024;
};

// Serves until the input ends. Returns nothing when it ended normally, else the failure in its
// debug form (for example `ConnectionClosed("initialize request")`), which the program prints
// after "Error: ".
std::optional<std::string> serve(int in_fd, int out_fd, const Bridge& bridge, const ServeOptions& options = {});

}  // namespace vesperlyn_mcp
