/*
 * Sends one window to the speech server and gives up its turn whenever live requests are waiting.
 * Live work is checked before the first send, after a failed one and again after an answer, and
 * giving way comes back as an error with the text kYieldToLive. A failed send is repeated at most
 * once, on the endpoint that restart returns. The job and its hooks may be absent, but the speech
 * service must be set.
 */
#include "batch_asr/window_request.h"

#include "core/journal.h"

namespace batch_asr {
namespace {

using nlohmann::json;

core::Result<json> give_way(const RequestContext& context) {
  if (context.job && context.job->run_state) {
    int32_t running = 0;
    // Only a running job (0) becomes preempted (2); one already cancelled keeps its 1.
    context.job->run_state->compare_exchange_strong(running, 2);
  }
  runtime_journal::record("pipeline", "live_window_yield", context.job ? context.job->task_view : json::object());
  return core::fail(std::string(kYieldToLive));
}

bool live_waiting(const RequestContext& context) { return context.speech->live_request_count() != 0; }

json call_details(const RequestContext& context, const WindowRequest& r) {
  json d = context.job && context.job->task_view.is_object() ? context.job->task_view : json::object();
  uint64_t submitted = 0;
  for (const auto& range : r.speech_ranges) submitted += range.end - range.start;
  // 16 samples make a millisecond and the division drops the rest: sample 24007 gives 1500.
  d["input_start_ms"] = r.input_start / 16;
  d["input_end_ms"] = r.input_end / 16;
  d["window_index"] = r.window_index;
  d["window_strategy"] = context.strategy;
  d["request_role"] = r.request_role;
  d["call_id"] = r.call_id;
  d["parent_call_id"] = r.parent_call_id ? json(*r.parent_call_id) : json(nullptr);
  d["speech_range_count"] = r.speech_ranges.size();
  d["submitted_samples"] = submitted;
  d["model_id"] = context.batch_model;
  return d;
}

}  // namespace

core::Result<json> run_window_request(const RequestContext& context, const std::filesystem::path& wav,
                                      const WindowRequest& request) {
  if (live_waiting(context)) return give_way(context);
  const json details = call_details(context, request);
  std::string endpoint = TRY(context.speech->reuse_endpoint(context.model_id, details));
  // transcribe completes its details in place, so each attempt gets its own copy and the first
  // call's fields don't leak into the retry.
  json call = details;
  auto answer = context.speech->transcribe(endpoint, context.language, wav, call);
  if (!answer) {
    // Comes before the restart, so a cancelled job does not bring up a server, and live work is
    // checked after any pause has ended.
    if (context.job && context.job->pause_point) TRY(context.job->pause_point());
    if (live_waiting(context)) return give_way(context);
    const bool current = context.speech->is_current_endpoint(endpoint);
    // Gives up only if the failed server is still the running one and no fallback exists; an
    // endpoint that has been replaced is retried in either case.
    if (current && !context.speech->fallback_available()) return answer;
    json retry = details;
    retry["stage"] = "request";
    retry["outcome"] = "retry";
    retry["reason_code"] = "retry_scheduled";
    runtime_journal::record("chain", "stage_retry", std::move(retry));
    endpoint = TRY(context.speech->restart(context.model_id, current, details));
    call = details;
    answer = context.speech->transcribe(endpoint, context.language, wav, call);
    if (!answer) return answer;
  }
  // A successful answer is dropped here too when live work has arrived, and no progress is
  // reported for it.
  if (live_waiting(context)) return give_way(context);
  if (context.job && context.job->report_progress)
    TRY(context.job->report_progress(static_cast<double>(request.input_end) / 16000.0, context.duration_seconds));
  return answer;
}

}  // namespace batch_asr
