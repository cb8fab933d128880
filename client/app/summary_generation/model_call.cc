/*
 * Runs one local model call inside a journal span and offers a single retry for action items. The
 * same correlation fields go into the request, the returned document and the closing records, so
 * these can be matched by call id. Success and failure both pass through the closing steps, and
 * the answer or error is then returned to the caller.
 */
#include "summary_generation/model_call.h"

#include <cmath>

#include <fmt/format.h>

#include "core/uuid.h"
#include "diagnostic_bridge/events.h"
#include "processing_progress/error_class.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"
#include "shared_objects/diagnostics_writers.h"
#include "summary_generation/run_context.h"

namespace summary_generation {

namespace json = core::json;
using json::Value;
using pipeline::StageSpan;

// The server's own speed is preferred. Otherwise it is computed from the completion tokens and the
// elapsed time: 120 tokens in 7 seconds give 17.14. Figures that are not known are left out
// instead of being written as zero.
void add_usage_fields(Value& fields, std::optional<uint64_t> prompt_tokens, std::optional<uint64_t> completion_tokens,
                      std::optional<double> server_speed, std::chrono::nanoseconds elapsed) {
  if (prompt_tokens) fields["prompt_tokens"] = *prompt_tokens;
  if (completion_tokens) fields["completion_tokens"] = *completion_tokens;
  std::optional<double> speed = server_speed;
  if (!speed && completion_tokens) {
    // The floor of one millisecond prevents a division by zero when the clock shows no time
    // passed.
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
    speed = static_cast<double>(*completion_tokens) / seconds;
  }
  if (speed) {
    const double rounded = std::round(*speed * 100) / 100;
    // JSON has no form for infinity or NaN, so such a speed is dropped, as is a negative one.
    if (std::isfinite(rounded) && rounded >= 0) fields["tokens_per_second"] = rounded;
  }
}

namespace {

// The diagnostic bridge's pipeline event of a call: "started", then "finished" or "failed", under
// the step's progress label.
void record_model_call_event(const ModelCallInputs& in, std::string_view status,
                             std::optional<std::string_view> detail = std::nullopt) {
  const auto [task, memo] = task_and_memo_ids();
  diagnostic_bridge::record_pipeline_event(task, memo, status, in.progress_label, in.model_identity, detail);
}

}  // namespace

core::Result<Value> call_local_model(const ModelCallInputs& in, const std::atomic<int>& cancel, const SummaryStatusSink& status,
                                     const core::Clock& clock) {
  record_model_call_event(in, "started");
  Value fields = chain_context();
  // Members are set by name below, which needs an object.
  if (!fields.is_object()) fields = Value::object();
  fields["call_id"] = core::new_uuid_v4();
  fields["model_id"] = in.model_identity;
  if (auto [task, memo] = task_and_memo_ids(); !task.empty()) fields["task_id"] = task;
  fields["parent_span_id"] = current_parent_span() ? Value(*current_parent_span()) : Value();
  auto span = StageSpan::begin("request", fields, clock);
  // The span itself began under the outer parent. From here on the fields describe records inside
  // the span, so its own id becomes their parent; this must happen before the fields are copied
  // into the call.
  fields["parent_span_id"] = span.span_id();
  StageSpan::record_model_request(fields);

  CompletionCall call;
  call.base_url = in.base_url;
  call.prompt = in.prompt;
  call.structured = in.structured;
  call.model_identity = in.model_identity;
  call.max_tokens = in.max_tokens;
  call.correlation = fields;
  call.lenient = in.lenient;
  call.progress_label = in.progress_label;
  call.timeout = std::chrono::seconds(900);
  CompletionUsage usage;
  const auto started = clock.mono_now();
  auto answer = stream_local_completion(call, cancel, usage, status, clock);
  const auto elapsed = clock.mono_now() - started;

  std::string outcome = "success", reason = "complete";
  if (answer) {
    Value correlation = json::member(*answer, "_request_correlation");
    // Adds the usage to the document's copy of the correlation, with the time of the whole call as
    // the fallback for the speed.
    if (correlation.is_object()) add_usage_fields(correlation, usage.prompt_tokens, usage.completion_tokens, usage.tokens_per_second, elapsed);
    if (answer->is_object()) (*answer)["_request_correlation"] = std::move(correlation);
  } else {
    std::tie(outcome, reason) = recording::classify_failure_reason(answer.error().message);
  }
  fields["reason_code"] = reason;
  add_usage_fields(fields, usage.prompt_tokens, usage.completion_tokens, usage.tokens_per_second, elapsed);
  StageSpan::record_model_call_terminal(usage.phase, outcome, fields);
  // The span keeps its own parent; the call's fields (reason and usage) go into its end record.
  Value end = fields;
  end.erase("parent_span_id");
  // The span is used up here and must not be touched afterwards.
  std::move(span).end_with_outcome(outcome, std::move(end));
  shared_objects::record_task_event(task_and_memo_ids().first, "model_call", fields);
  if (answer) record_model_call_event(in, "finished", "succeeded");
  else record_model_call_event(in, "failed", processing_progress::classify_error(answer.error().message));
  return answer;
}

// What is left of the context window after the prompt and a reserve of 64 tokens, held between 1
// and 4608. A window of 8192 with a prompt of 6000 gives 2128. Both subtractions are guarded
// because unsigned values would wrap, so a prompt larger than the window gives 1.
uint64_t action_retry_budget(uint64_t window, uint64_t prompt_tokens) {
  uint64_t budget = window > prompt_tokens ? window - prompt_tokens : 0;
  budget = budget > 64 ? budget - 64 : 0;
  return std::clamp<uint64_t>(budget, 1, 4608);
}

core::Result<Value> retry_action_items(const std::atomic<int>& cancel, const SummaryStatusSink& status, uint64_t prompt_tokens,
                                       const std::string& base_url, const Value& job, const std::string& prompt, size_t part_index,
                                       std::vector<std::string>& warnings, std::string_view first_failure, const core::Clock& clock) {
  TRY(check_cancelled(cancel));
  TRY(status("Retrying action items"));
  // Has to stay in scope until the call below returns, because the request body reads
  // request_seed() when it is built.
  SeedScope seed(retry_seed());
  ModelCallInputs in;
  in.base_url = base_url;
  in.prompt = prompt;
  const Value& model = json::member(job, "model_identity");
  in.model_identity = model.is_string() ? model.get<std::string>() : "";
  in.progress_label = "Retrying action items";
  in.max_tokens = action_retry_budget(context_window_tokens(), prompt_tokens);
  // No system text and grammar are set, so the retry runs in plain-list mode.
  in.lenient = true;
  auto answer = call_local_model(in, cancel, status, clock);
  // The warning is added only if the retry succeeded; otherwise the caller gets the error alone.
  // Part indexes start at 0, so index 0 is shown as part 1.
  if (answer) warnings.push_back(fmt::format("Action items for source part {} needed one retry ({}).", part_index + 1, first_failure));
  return answer;
}

}  // namespace summary_generation
