/*
 * Answers questions about one job from its request record, write-once cells and pause control,
 * without changing the job. Identity comes from the request's `task_id`, progress plans and
 * transcription time from the cells.
 */
#include "pipeline/processing_job.h"

#include <algorithm>
#include <chrono>

#include "pipeline/json_lookup.h"

namespace pipeline {

using core::json::Value;

std::string ProcessingJob::task_id() const {
  const Value& id = json_lookup::at(request, "/task_id");
  return id.is_string() ? id.get<std::string>() : memo_id;
}

std::string ProcessingJob::owner_task_id() const {
  const Value& id = json_lookup::at(request, "/task_id");
  return id.is_string() ? id.get<std::string>() : std::string();
}

// Carries owner_task_id(), so a job without a text `task_id` is compared by the empty text, not by
// the memo id task_id() falls back to. The cancel flag goes in as a raw pointer and the job must
// outlive its use.
TaskRef ProcessingJob::task_ref() const {
  return TaskRef{memo_id, owner_task_id(), cancel.get(), has_integrity_record, journal};
}

core::Status job_pause_point(const ProcessingJob& job) {
  if (!job.pause) return check_cancelled(*job.cancel);
  return job.pause->pause_point(*job.cancel);
}

std::optional<processing_progress::ProgressPlan> current_progress_plan(const ProcessingJob& job) {
  // get() returns a copy made under the cell's lock, so the plan stays valid after the call.
  if (auto plan = job.summary_plan.get()) return plan;
  if (auto plan = job.initial_plan.get()) return plan;
  const Value& stored = json_lookup::at(job.request, "/progress_plan");
  if (stored.is_null()) return std::nullopt;
  return processing_progress::load_eta_calibration(stored);
}

Value task_view(const Value& request, std::string_view memo_id) {
  // Returns by value, so the view keeps nothing that points into the request.
  auto copy = [&](const char* pointer) { return json_lookup::at(request, pointer); };
  Value view = Value::object();
  view["task_id"] = copy("/task_id");
  view["memo_id"] = memo_id;
  view["generation_id"] = copy("/task_id");
  view["operation_id"] = copy("/operation_id");
  view["attempt_id"] = copy("/attempt_id");
  view["parent_span_id"] = copy("/chain_span_id");
  view["previous_attempt_id"] = copy("/previous_attempt_id");
  view["source_revision"] = copy("/source_revision");
  return view;
}

std::optional<double> active_transcription_seconds(const ProcessingJob& job, const core::Clock& clock) {
  const auto started = job.transcription_started.get();
  if (!started) return std::nullopt;
  const double since = std::chrono::duration<double>(clock.mono_now() - *started).count();
  // Started 90 s ago with 30000 ms paused gives 60.0; 10 s with 10500 ms paused gives 0.0, not
  // -0.5.
  return std::max(since - static_cast<double>(job.paused_ms()) / 1000.0, 0.0);
}

}  // namespace pipeline
