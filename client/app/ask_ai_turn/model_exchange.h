#pragma once
// The assistant's exchanges with its local language-model server: one JSON POST with the access
// key as a Bearer token, and the streamed chat completion of an inference stage. Both poll the
// run's interruption every 50 ms while they wait on the network, without a thread of their own,
// and drop the request (closing its connection) when the user stops or live recording takes the
// local models. Loopback only: no proxy, no redirects, 600 s in all per request.
//
// Replies are untrusted: a JSON reply is read up to 64 MiB, an event line up to 1,000,000 bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_turn/event_stream.h"
#include "ask_ai_turn/turn_context.h"
#include "core/error.h"
#include "core/json.h"

namespace ask_ai {

inline constexpr auto kInterruptionTick = std::chrono::milliseconds(50);
inline constexpr auto kRequestTimeout = std::chrono::seconds(600);
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
inline constexpr std::string_view kReplyTooLarge = "The local model's reply is too large";
inline constexpr std::string_view kContextExceeded = "Context exceeds this model's actual window";

// Asked on every tick: the reason to stop, or nothing to go on.
using InterruptionCheck = std::function<std::optional<std::string>()>;

// The HTTP client's text for a reply status of 400 to 599.
std::string http_status_error_text(long status, std::string_view url);

// POST of `body` to the server's base address followed by `path`; the reply parsed as JSON. The
// server is checked alive before the request is built and again right before sending (a dead one
// marks the handle lost and answers the start failure text).
core::Result<core::json::Value> send_bearer_request(ask_ai_runtime::ServerHandle& server, std::string_view path,
                                                    const core::json::Value& body,
                                                    const InterruptionCheck& interrupted = {});

// One non-streaming JSON request inside the restart wrapper.
core::Result<core::json::Value> local_json_exchange(ask_ai_runtime::ServerHandle& server, std::string_view path,
                                                    const core::json::Value& body,
                                                    const InterruptionCheck& interrupted = {});

struct StreamRequest {
  uint64_t prompt_tokens = 0;
  uint64_t max_tokens = 0;
  core::json::Value body;
  std::string stage;  // "classifying" or "answer"
  bool stream_deltas = false;
};

// What an attempt collected; kept on failure too.
struct StreamOutputs {
  std::string text;
  std::optional<std::string> finish_reason;
  core::json::Value usage;
  bool reasoning_seen = false;
  bool done_seen = false;
};

// One attempt of the streaming chat completion of a stage (no restart of its own).
core::Status stream_chat_completion(ask_ai_runtime::ServerHandle& server, const StreamRequest& request,
                                    TurnContext& turn, StreamOutputs& out);

}  // namespace ask_ai
