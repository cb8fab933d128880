/*
 * Drives a run through a loop: admit_turn blocks until the queue grants a turn, the answer port
 * works while it is held, and the holder is released before the outcome is acted on. An answer or
 * an ordinary failure goes to finish_turn, while a failure during which live recording interfered
 * archives the attempt and loops with a new ticket. The functions share the TurnContext: its trace
 * and partial answer change along the way, and its cancel flag separates "stopped" from "error".
 */
#include "ask_ai_turn/turn_runner.h"

#include <chrono>

#include "ask_ai_workflow/citations.h"
#include "core/journal.h"
#include "core/time.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;

namespace {

bool shutting_down(const RunnerPorts& ports) { return ports.shutting_down && ports.shutting_down(); }

// A negative difference becomes 0, since converting it to unsigned would give an enormous
// duration.
uint64_t elapsed_ms(const TurnContext& turn, core::Clock::MonoTime since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(turn.clock->mono_now() - since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Needs `waiting_for` to be set, as it is dereferenced at once. The recording's title goes only
// into the event; the journal entry gets ids, position and kind.
void report_wait(TurnContext& turn, const inference_queue::WaitStatus& status, const RunnerPorts& ports) {
  const auto& owner = status.waiting_for->owner;
  Value fields{{"attempt_id", turn.run_id},
               {"queue_position", status.position},
               {"kind", std::string(inference_queue::kind_label(owner))}};
  Value payload{{"stage", std::string(inference_queue::phase_label(status))}};
  if (const auto* job = std::get_if<inference_queue::MemoJob>(&owner)) {
    fields["memo_id"] = job->memo_id;
    fields["task_id"] = job->task_id;
    payload["waiting_for"] = Value{{"memo_id", job->memo_id},
                                   {"task_id", job->task_id},
                                   {"kind", std::string(inference_queue::kind_label(owner))},
                                   {"title", ports.recording_title ? ports.recording_title(job->memo_id) : Value()}};
  }
  runtime_journal::record("ask_ai", "inference_queued", std::move(fields));
  emit_turn_event(turn, "status", std::move(payload));
}

// Moves the attempt's records out of the top level of the trace, so the next attempt cannot append
// to them or inherit a stale snapshot. Keys the attempt never wrote are left out of its entry.
void restart_attempt(TurnContext& turn) {
  Value attempt{{"reason", "live-recording"}, {"answer_discarded", true}};
  for (const char* key : {"steps", "calls", "source_snapshot", "experimental_multimodal"}) {
    if (auto it = turn.trace.find(key); it != turn.trace.end()) {
      attempt[key] = std::move(*it);
      turn.trace.erase(key);
    }
  }
  Value& attempts = turn.trace["interrupted_attempts"];
  if (!attempts.is_array()) attempts = Value::array();
  attempts.push_back(std::move(attempt));
  turn.trace["steps"] = Value::array();
  turn.trace["calls"] = Value::array();
  turn.planned_views.clear();
  // A missing or unusable counter starts at 1; later restarts add one to it.
  const auto previous = json::as_unsigned(json::member(turn.trace, "realtime_restarts"));
  turn.trace["realtime_restarts"] = previous ? *previous + 1 : 1;
}

}  // namespace

core::Result<inference_queue::Turn> admit_turn(TurnContext& turn, inference_queue::Ticket& ticket,
                                               const RunnerPorts& ports) {
  const auto since = turn.clock->mono_now();
  bool visible = false;
  const inference_queue::StopCheck stop = [&] {
    return turn.cancel->load(std::memory_order_acquire) || shutting_down(ports);
  };
  auto held = ticket.wait_turn(stop, /*yield_to_live=*/true, [&](const inference_queue::WaitStatus& status) {
    visible = true;
    report_wait(turn, status, ports);
  });
  ticket.withdraw();
  const uint64_t waited = elapsed_ms(turn, since);
  // A turn granted just as shutdown begins is not used: it falls through to the cancel path, where
  // the reset gives it up.
  if (held && !shutting_down(ports)) {
    runtime_journal::record("ask_ai", "inference_started", Value{{"attempt_id", turn.run_id}, {"elapsed_ms", waited}});
    return std::move(*held);
  }
  const bool shutdown = shutting_down(ports);
  held.reset();
  // Set for a shutdown as well, so run_turn_task reports the run as "stopped" and not as "error".
  turn.cancel->store(true, std::memory_order_release);
  runtime_journal::record("ask_ai", "inference_queue_cancelled",
                          Value{{"attempt_id", turn.run_id},
                                {"elapsed_ms", waited},
                                {"outcome", "cancelled"},
                                {"stage", "queue"},
                                {"visible", visible},
                                {"reason_code", shutdown ? "shutdown_requested" : "cancelled"}});
  return core::fail(std::string(kStoppedByUser), "interrupted");
}

core::Status finish_turn(TurnContext& turn, std::string_view status, Value result, const std::optional<std::string>& error) {
  turn.trace["status"] = std::string(status);
  turn.trace["finished_at"] = core::now_rfc3339();
  turn.trace["elapsed_ms"] = elapsed_ms(turn, turn.started);
  // Copied here because the same value is moved into the event after the trace is written.
  turn.trace["result"] = result;
  turn.trace["error"] = error ? Value(*error) : Value();
  TRY(write_trace(turn));
  emit_turn_event(turn, status, Value{{"result", std::move(result)}, {"error", error ? Value(*error) : Value()}});
  return {};
}

core::Status run_turn_task(TurnContext& turn, const Value& request, inference_queue::Ticket ticket,
                           const RunnerPorts& ports) {
  turn.trace = new_trace(turn.run_id, core::now_rfc3339(), request);
  turn.trace["steps"] = Value::array();
  turn.trace["calls"] = Value::array();
  std::string failure;
  for (;;) {
    auto held = admit_turn(turn, ticket, ports);
    if (!held) {
      failure = held.error().message;
      break;
    }
    // Read once the queue is held and compared after the answer fails. A changed epoch reveals a
    // live session that came and went meanwhile, even if LIVE_SESSIONS is back at 0.
    const uint64_t starts = inference_queue::LIVE_EPOCH.load();
    // The block after this call destroys the holder, so the final trace write, or the restart and
    // its new ticket, happen with the queue already released.
    auto answer = ports.answer_turn(turn, request);
    { auto release = std::move(*held); }
    if (answer) return finish_turn(turn, "complete", std::move(*answer), std::nullopt);
    const bool live_interfered = inference_queue::LIVE_SESSIONS.load() != 0 || inference_queue::LIVE_EPOCH.load() != starts;
    // Cancel and shutdown take precedence over a restart, so a stopped run is not queued again
    // because a recording was also active.
    if (shutting_down(ports) || turn.cancel->load(std::memory_order_acquire) || !live_interfered) {
      failure = answer.error().message;
      break;
    }
    restart_attempt(turn);
    TRY(write_trace(turn));
    emit_turn_event(turn, "status", Value{{"stage", "waiting-realtime"}});
    // Without this the rerun would add its text to the discarded partial answer.
    turn.answer.clear();
    emit_turn_event(turn, "restart", Value{{"reason", "live-recording"}, {"unfinished_stage", "rerun"}});
    ticket = inference_queue::enqueue(ports.queue, inference_queue::Chat{});
  }
  // The flag decides the status whichever break ended the loop; `failure` only supplies the error
  // text.
  const bool stopped = turn.cancel->load(std::memory_order_acquire);
  // The partial text is shown as it streamed, but never with raw source ids.
  Value result{{"answer", ask_ai_workflow::validate_citations(turn.answer, {}).text},
               {"model", json::member(request, "model")},
               {"trace_id", turn.run_id},
               {"citations", Value::array()}};
  return finish_turn(turn, stopped ? "stopped" : "error", std::move(result), failure);
}

}  // namespace ask_ai
