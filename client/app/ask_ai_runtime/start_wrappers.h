#pragma once
// How the users of the local language model start it: a watcher thread that stops the start as
// soon as the caller cancels, a live session begins or the program shuts down; an optional
// "model_runtime" span around the whole start; and a one-shot closure that starts the same server
// again after it was lost.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ask_ai_runtime/server_start.h"

namespace ask_ai_runtime {

inline constexpr auto kWatchPeriod = std::chrono::milliseconds(20);

using StartResult = core::Result<LocalRuntimeServer>;
// A caller's cancel that is not a CancelFlag (a run's or a job's flag), asked at the call and on
// every watch; empty when the caller has none.
using CallerCancelled = std::function<bool()>;

// The start with its own cancel flag, raised by a watcher (every 20 ms) when the caller's flag,
// a live session or the shutdown is seen.
StartResult start_with_cancel_watch(StartHost& host, std::string_view model_id,
                                    const core::SharedCancelFlag& caller_cancel, uint64_t requested_context,
                                    bool multimodal, std::optional<nlohmann::json> trace_fields);
// The same for a caller whose cancel is not a CancelFlag (a job's flag): `caller_cancelled` is
// asked at the call and on every watch.
StartResult start_with_cancel_watch(StartHost& host, std::string_view model_id,
                                    const std::function<bool()>& caller_cancelled, uint64_t requested_context,
                                    bool multimodal, std::optional<nlohmann::json> trace_fields);

// The watched start inside a "model_runtime" span with `model_id` and `runtime` in its fields.
StartResult start_server_traced(StartHost& host, std::string_view model_id, const core::SharedCancelFlag& cancel,
                                nlohmann::json trace_fields);

struct RestartableServer {
  LocalRuntimeServer server;
  // Consumed by its first call.
  std::function<StartResult()> restart;
};

// The trace inputs of the memory starters: the caller's operation id and span.
struct TraceInputs {
  std::string operation_id;
  std::optional<std::string> parent_span_id;  // the caller's span id; empty text when none
};

// The restart closure keeps the caller's cancel, so a restart after the caller cancelled stops too.
core::Result<RestartableServer> await_runtime_ready(std::shared_ptr<StartHost> host, std::string model_id,
                                                    core::SharedCancelFlag cancel, bool multimodal);
core::Result<RestartableServer> await_runtime_ready(std::shared_ptr<StartHost> host, std::string model_id,
                                                    CallerCancelled cancelled, bool multimodal);
core::Result<RestartableServer> await_runtime_ready_for_answer(std::shared_ptr<StartHost> host, std::string model_id,
                                                               core::SharedCancelFlag cancel);
core::Result<RestartableServer> await_runtime_ready_for_answer(std::shared_ptr<StartHost> host, std::string model_id,
                                                               CallerCancelled cancelled);
core::Result<RestartableServer> await_runtime_ready_for_memory(std::shared_ptr<StartHost> host, std::string model_id,
                                                               core::SharedCancelFlag cancel, TraceInputs trace);
core::Result<RestartableServer> await_runtime_ready_for_memory_chat(std::shared_ptr<StartHost> host,
                                                                    std::string model_id,
                                                                    core::SharedCancelFlag cancel, TraceInputs trace);
core::Result<RestartableServer> await_runtime_ready_for_redaction(std::shared_ptr<StartHost> host,
                                                                  std::string model_id, core::SharedCancelFlag cancel);
core::Result<RestartableServer> await_runtime_ready_for_reconstruction(std::shared_ptr<StartHost> host,
                                                                       std::string model_id,
                                                                       CallerCancelled cancelled);

// The server, or kCouldNotStart when there is none.
core::Result<std::reference_wrapper<LocalRuntimeServer>> require_running_server(std::optional<LocalRuntimeServer>& server);

}  // namespace ask_ai_runtime
