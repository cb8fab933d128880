#pragma once
// The one road of translation to the local language-model server: a JSON POST over loopback
// with the server's access key, checking just before sending that the server child still owns
// its listener, and giving way within 50 ms when the caller must yield (cancelled, a live
// recording took priority, or the runtimes are shutting down).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/loopback_request.h"

namespace translation {

inline constexpr std::string_view kYieldedToLive = "Translation yielded to live recording";
inline constexpr std::string_view kRuntimeCouldNotStart = "The local AI runtime could not start. Try again.";
inline constexpr std::chrono::milliseconds kYieldCheckInterval{50};

// A running local model server as translation sees it; implemented by the model runtime.
class ModelServer {
 public:
  virtual ~ModelServer() = default;
  // The base address while the child runs and owns its listener; kRuntimeCouldNotStart (and the
  // server marked lost) otherwise.
  virtual core::Result<std::string> ensure_alive() = 0;
  virtual std::string access_key() const = 0;
  virtual uint64_t context_tokens() const = 0;
  // What a finished record stores as its `runtime`.
  virtual core::json::Value runtime_descriptor() const = 0;
};

// Answers true when the request must be dropped; asked every kYieldCheckInterval.
using GiveWay = std::function<bool()>;

// The kept-open HTTP client of one resident server: a job makes three small requests per segment,
// and opening a loopback connection for each one cost more than the rest of the job. A request
// that gives way or fails in transport closes the connection, so no half-read reply is ever
// reused. Not thread-safe: the engine's resident lock serialises its use, and it is dropped with
// its server, so a restarted server never meets an old connection.
using ModelConnection = core::loopback_request::Connection;

// POSTs `body` to base address + `path`, waiting at most `timeout`; the reply parsed as JSON.
// A set give-way drops the request with kYieldedToLive. The request goes over `connection`.
core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way, ModelConnection& connection);
// The same over a connection of its own, closed when it returns.
core::Result<core::json::Value> send_translation_request(ModelServer& server, std::string_view path,
                                                         const core::json::Value& body, std::chrono::seconds timeout,
                                                         const GiveWay& give_way);

}  // namespace translation
