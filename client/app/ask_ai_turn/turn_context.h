#pragma once
// What the turn runner lends to a turn and every stage of it: the run's identity, its cancel flag,
// the answer streamed so far, the trace document, the channel of its events and the port that
// stores the trace. Events of one run are numbered 1, 2, 3 … across restarts; they are sent from
// the run's thread only.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ask_ai/run_registry.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace ask_ai {

inline constexpr std::string_view kStoppedByUser = "Stopped by user";
inline constexpr std::string_view kYieldingToLive = "Yielding incomplete inference stage to live recording";

inline constexpr std::string_view kWorkflowVersion = "recording-chat-v5";

struct TurnContext {
  std::string run_id;  // as sent
  std::string answer;
  std::vector<core::json::Value> planned_views;
  core::Clock::MonoTime started{};
  core::json::Value trace = core::json::Value::object();
  // The run's channel: one compact JSON text per event. A failed send is ignored.
  std::function<void(const std::string&)> events;
  RunCancelFlag cancel;
  uint64_t event_count = 0;
  const core::Clock* clock = &core::real_clock();
  // Stores the whole trace document (the trace store of the workspace).
  std::function<core::Status(const core::json::Value&)> trace_writer;
};

// "Stopped by user" when the flag is set; else the live-recording text while a live session holds
// local inference; else nothing.
std::optional<std::string> interruption_reason(const std::atomic<bool>* cancel);
std::optional<std::string> interruption_reason(const TurnContext& turn);
core::Status check_interrupted(const TurnContext& turn);

// Sets `type`, `run_id` and `seq` over the payload's members and sends it.
void emit_turn_event(TurnContext& turn, std::string_view type, core::json::Value payload);

// A fresh trace: version, run id, start time, workflow and strategies, status "running", request.
core::json::Value new_trace(std::string_view run_id, std::string_view started_at, const core::json::Value& request);

core::Status write_trace(TurnContext& turn);
// Appends a step, writes the trace and sends a "status" event; refuses (recording nothing) when the
// run is interrupted.
core::Status record_turn_stage(TurnContext& turn, std::string_view stage, core::json::Value data);

}  // namespace ask_ai
