/*
 * Gives a running turn its interruption check, its numbered events and its trace, all kept on the
 * TurnContext that the caller passes in. record_turn_stage joins them: it stops if the turn is
 * interrupted, then adds a step, writes the trace and sends a status event.
 */
#include "ask_ai_turn/turn_context.h"

#include <chrono>

#include "inference_queue/inference_queue.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;

std::optional<std::string> interruption_reason(const std::atomic<bool>* cancel) {
  // The user's stop is looked at first, so it wins when a live session is running too. With a null
  // flag only live sessions count.
  if (cancel && cancel->load(std::memory_order_acquire)) return std::string(kStoppedByUser);
  if (inference_queue::LIVE_SESSIONS.load() > 0) return std::string(kYieldingToLive);
  return std::nullopt;
}

std::optional<std::string> interruption_reason(const TurnContext& turn) { return interruption_reason(turn.cancel.get()); }

core::Status check_interrupted(const TurnContext& turn) {
  if (auto reason = interruption_reason(turn)) return core::fail(*reason, "interrupted");
  return {};
}

void emit_turn_event(TurnContext& turn, std::string_view type, Value payload) {
  if (!payload.is_object()) payload = Value::object();
  payload["type"] = std::string(type);
  payload["run_id"] = turn.run_id;
  // Counted even when there is no listener or delivery fails. These three fields replace any of
  // the same name in the payload.
  payload["seq"] = ++turn.event_count;
  if (!turn.events) return;
  try {
    turn.events(json::write_compact(payload));
  } catch (...) {
    // A channel that can no longer deliver does not stop the run.
  }
}

Value new_trace(std::string_view run_id, std::string_view started_at, const Value& request) {
  return Value{{"version", 1},
               {"run_id", std::string(run_id)},
               {"started_at", std::string(started_at)},
               {"workflow_version", std::string(kWorkflowVersion)},
               {"strategies",
                {{"retrieval", "history-resolved-rrf-v2"},
                 {"context", "scoped-original-passages-v4"},
                 {"citations", "source-pills-v3"},
                 {"structured_output", "direct-json-gbnf-v3"}}},
               {"status", "running"},
               {"request", request}};
}

core::Status write_trace(TurnContext& turn) {
  if (!turn.trace_writer) return {};
  return turn.trace_writer(turn.trace);
}

core::Status record_turn_stage(TurnContext& turn, std::string_view stage, Value data) {
  TRY(check_interrupted(turn));
  const auto at_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(turn.clock->mono_now() - turn.started).count();
  // A new trace has no steps, so the first stage creates the array.
  Value& steps = turn.trace["steps"];
  if (!steps.is_array()) steps = Value::array();
  steps.push_back(Value{{"stage", std::string(stage)}, {"at_ms", at_ms < 0 ? 0 : at_ms}, {"data", std::move(data)}});
  // If the write fails, the step stays in the trace in memory but no event is sent.
  TRY(write_trace(turn));
  emit_turn_event(turn, "status", Value{{"stage", std::string(stage)}});
  return {};
}

}  // namespace ask_ai
