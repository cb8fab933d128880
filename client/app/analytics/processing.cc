#include "analytics/processing.h"

#include <cmath>

#include "core/uuid.h"

namespace analytics_processing {

namespace {

using analytics::Json;
using analytics::TrackedProcessingTask;

std::string key_of(std::string_view job, std::string_view type) { return std::string(job) + ":" + std::string(type); }

std::string text_at(const Json& v, const char* pointer) {
  if (!v.is_object()) return {};
  const auto p = Json::json_pointer(pointer);
  return v.contains(p) && v.at(p).is_string() ? v.at(p).get<std::string>() : std::string();
}

void stage_event(analytics::Analytics& a, const TrackedProcessingTask& t, std::string_view state) {
  Json p{{"task_id", t.task_id}, {"task_type", t.task_type}, {"stage", t.stage}, {"state", state}};
  if (state == "finished") p["elapsed_ms"] = core::elapsed_ms(t.stage_start, a.clock().mono_now());
  a.track(t.generation, "processing_stage", std::move(p));
}

}  // namespace

void record_processing_started(std::string_view job, const Json& recording, const Json& options, bool transcription,
                               bool summary) {
  auto state = analytics::instance();
  if (!state) return;
  state->with_processing_tasks([&](auto& tasks, bool enabled, uint64_t generation) {
    if (!enabled) return;
    for (const char* type : {"transcription", "summary"}) {
      if ((type == std::string_view("transcription") && !transcription) || (type == std::string_view("summary") && !summary))
        continue;
      if (tasks.size() >= analytics::kTrackedTasksCap) return;
      const std::string key = key_of(job, type);
      if (tasks.contains(key)) continue;
      const bool is_summary = type == std::string_view("summary");
      const bool cloud = text_at(options, is_summary ? "/cloud_summary/mode" : "/cloud_transcription/mode") == "cloud";
      TrackedProcessingTask t;
      t.task_id = core::new_uuid_v4();
      t.task_type = type;
      t.generation = generation;
      Json p{{"task_id", t.task_id}, {"task_type", type}};
      p["model_id"] = cloud ? std::string("cloud")
                            : state->model_id_label(text_at(options, is_summary ? "/model_identity" : "/batch_model"));
      p["execution_profile"] = cloud ? "cloud" : "local";
      const Json& duration = recording.is_object() && recording.contains("duration") ? recording["duration"] : Json();
      p["audio_seconds"] = Json();
      if (duration.is_number()) {
        const double d = duration.get<double>();
        if (d == 0 || (d > 0 && std::isnormal(d))) p["audio_seconds"] = d;
      }
      if (is_summary) p["template_id"] = analytics::template_label(text_at(options, "/template/id"));
      t.properties = p;
      state->track(generation, "processing_started", std::move(p));
      t.task_start = t.stage_start = state->clock().mono_now();
      stage_event(*state, t, "started");
      tasks.emplace(key, std::move(t));
    }
  });
}

void record_processing_event(std::string_view job, std::string_view task_type, std::string_view stage) {
  auto state = analytics::instance();
  if (!state) return;
  state->with_processing_tasks([&](auto& tasks, bool, uint64_t) {
    auto it = tasks.find(key_of(job, task_type));
    if (it == tasks.end() || it->second.stage == stage) return;
    TrackedProcessingTask& t = it->second;
    const auto now = state->clock().mono_now();
    stage_event(*state, t, "finished");
    if (t.stage == "queued") t.queue_ms += core::elapsed_ms(t.stage_start, now);
    t.stage = std::string(stage);
    t.stage_start = now;
    if (stage != "queued" && !t.execution_start) t.execution_start = now;
    stage_event(*state, t, "started");
  });
}

void record_stage_event(std::string_view job, std::string_view task_type, std::string_view model_id,
                        std::string_view engine, std::optional<std::string_view> backend) {
  auto state = analytics::instance();
  if (!state) return;
  state->with_processing_tasks([&](auto& tasks, bool, uint64_t) {
    auto it = tasks.find(key_of(job, task_type));
    if (it == tasks.end()) return;
    Json& p = it->second.properties;
    p["model_id"] = engine == "cloud" ? std::string("cloud") : state->model_id_label(model_id);
    p["engine"] = std::string(engine);
    if (backend) p["backend"] = std::string(*backend);
  });
}

void record_processing_finished(std::string_view job, std::string_view task_type, std::string_view outcome,
                                std::string_view error_code) {
  auto state = analytics::instance();
  if (!state) return;
  std::optional<TrackedProcessingTask> task;
  state->with_processing_tasks([&](auto& tasks, bool, uint64_t) {
    auto it = tasks.find(key_of(job, task_type));
    if (it == tasks.end()) return;
    task = std::move(it->second);
    tasks.erase(it);
  });
  if (!task) return;
  const auto now = state->clock().mono_now();
  stage_event(*state, *task, "finished");
  std::string result(outcome);
  if (task_type == "summary" && result == "failed" && !task->execution_start) result = "blocked";
  Json p = task->properties;
  const uint64_t elapsed = core::elapsed_ms(task->task_start, now);
  const uint64_t queued = task->queue_ms + (task->stage == "queued" ? core::elapsed_ms(task->stage_start, now) : 0);
  p["outcome"] = result;
  p["elapsed_ms"] = elapsed;
  p["queue_ms"] = queued;
  p["execution_ms"] = elapsed > queued ? elapsed - queued : 0;
  p["error_code"] = std::string(error_code);
  if (result != "success") p["failed_stage"] = task->stage;
  state->track(task->generation, "processing_finished", std::move(p));
}

void record_processing_terminal(const std::optional<std::string>& job, bool blocked, bool cancelled,
                                const Json& memo) {
  if (!job) return;
  const std::string code = analytics::normalize_error_code(core::json::member_text(memo, "error"));
  const std::string status = cancelled ? "cancelled" : blocked ? "blocked" : code == "timeout" ? "timeout" : "failed";
  for (std::string_view stage : {"transcription", "summary"}) record_processing_finished(*job, stage, status, code);
}

}  // namespace analytics_processing
