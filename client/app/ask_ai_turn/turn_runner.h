#pragma once
// One accepted run, from its place in the inference queue to its one final event.
//
// States: queued ("waiting" / "waiting-realtime" reports) → holding the queue (the turn runs) →
// finished "complete", "stopped" or "error"; or interrupted by live recording → restart (the
// attempt's steps and calls move into `interrupted_attempts`, a new ticket at the back) → queued
// again. `seq`, `started` and the trace file carry across restarts.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ask_ai_turn/turn_context.h"
#include "core/error.h"
#include "core/json.h"
#include "inference_queue/inference_queue.h"

namespace ask_ai {

// The turn itself: the answer object, or the failure text.
using AnswerTurn = std::function<core::Result<core::json::Value>(TurnContext&, const core::json::Value& request)>;

struct RunnerPorts {
  inference_queue::QueueHandle queue;
  AnswerTurn answer_turn;
  // The processing service's shutdown flag; never set when empty.
  std::function<bool()> shutting_down;
  // The title of a recording a waiting run is blocked by, or null; null when empty.
  std::function<core::json::Value(const std::string& memo_id)> recording_title;
};

// The holder of the queue, or "Stopped by user" (the cancel flag is then set).
core::Result<inference_queue::Turn> admit_turn(TurnContext& turn, inference_queue::Ticket& ticket,
                                               const RunnerPorts& ports);

// Writes the final trace and sends the event named by `status`; nothing is sent when the write
// fails.
core::Status finish_turn(TurnContext& turn, std::string_view status, core::json::Value result,
                         const std::optional<std::string>& error);

// Runs the run to its end; an error only when a trace write left the run without a final event.
core::Status run_turn_task(TurnContext& turn, const core::json::Value& request, inference_queue::Ticket ticket,
                           const RunnerPorts& ports);

}  // namespace ask_ai
