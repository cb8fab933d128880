#include "processing/processing_service.h"

#include <chrono>
#include <exception>
#include <utility>

#include "core/clock_wait.h"
#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "processing_status/busy_status.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/progress_commit.h"
#include "pipeline/request_entry.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/task_memo_update.h"
#include "processing/auto_retry.h"
#include "processing/outcome.h"
#include "processing/plan.h"
#include "processing/service_internal.h"
#include "processing_progress/error_class.h"
#include "processing_progress/progress_plan.h"
#include "processing_progress/stage_span.h"
#include "shared_objects/diagnostics_writers.h"
#include "workspace/record_access.h"
#include "workspace/recovery.h"
#include "workspace_database/record_store.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

std::shared_ptr<asr_pause::AsrPauseControl> new_pause(const pipeline::ProcessingJob& job, const core::Clock& clock) {
  return asr_pause::AsrPauseControl::create(pipeline::task_view(job.request, job.memo_id), clock);
}

uint64_t elapsed_ms(const core::Clock& clock, core::Clock::MonoTime started) {
  const auto d = clock.mono_now() - started;
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

core::Result<Value> load_memo_locked(workspace_database::WorkspaceWriter& w, std::string_view memo_id) {
  auto g = TRY(workspace_database::lock_writer_checked(w));
  return workspace_database::load_record(g.connection(), "memo", memo_id);
}

Value value_or_null(const Value& request, const char* pointer) { return at(request, pointer); }

}  // namespace

core::Status check_owner(const Value& memo, const pipeline::ProcessingJob& job) {
  return pipeline::check_task_owns_recording(memo, job.owner_task_id());
}

void stamp_attempt_lineage(const Value& request, Value& memo, const core::Clock& clock) {
  Value& generation = memo["generation"];
  if (!generation.is_object()) generation = Value::object();
  generation["log_attempt_id"] = at(request, "/attempt_id");
  generation["started_at"] = core::now_rfc3339(clock);
}

ProcessingService::ProcessingService(std::shared_ptr<pipeline::AiService> ai, ServiceParts parts)
    : ai_(std::move(ai)), parts_(std::move(parts)) {
  if (!parts_.clock) parts_.clock = &core::real_clock();
}

ProcessingService::~ProcessingService() { shutdown(); }

void ProcessingService::record_task_event(std::string task, std::string stage, Value fields) const {
  if (parts_.task_event) parts_.task_event(std::move(task), std::move(stage), std::move(fields));
  else shared_objects::record_task_event(std::move(task), std::move(stage), std::move(fields));
}

void ProcessingService::record_processing_event(std::string_view task_id, std::string_view stage,
                                                std::string_view phase) const {
  if (!parts_.analytics.processing_event) return;
  try {
    parts_.analytics.processing_event(task_id, stage, phase);
  } catch (...) {
  }
}

void ProcessingService::record_result(std::string_view feature, std::string_view action) const {
  if (!parts_.analytics.record_result) return;
  try {
    parts_.analytics.record_result(feature, action);
  } catch (...) {
  }
}

void ProcessingService::record_processing_started(std::string_view task_id, const Value& memo, const Value& snapshot,
                                                  bool transcribes, bool summary_stage) const {
  if (!parts_.analytics.processing_started) return;
  try {
    parts_.analytics.processing_started(task_id, memo, snapshot, transcribes, summary_stage);
  } catch (...) {
  }
}

void ProcessingService::report_job_end(const pipeline::ProcessingJob& job, bool succeeded, bool cancelled) {
  if (!parts_.job_ended) return;
  parts_.job_ended(JobEndReport{job.memo_id, job.task_id(), job.mode, succeeded,
                                at(job.request, "/source_complete") == true, cancelled});
}

core::Result<Value> ProcessingService::submit(std::string_view memo_id, std::string_view mode, const Value& request,
                                              bool interactive) {
  // Shared access: only an update's drain turns processing away, not an install that waits.
  auto access = version_access::acquire_version_access(false);
  if (!access) return core::fail("version_access_update_draining");
  std::string operation_id;
  // A given UUID is kept as the caller wrote it: the caller matches its records by that text.
  if (const Value& op = at(request, "/operation_id"); op.is_string() && core::canonical_uuid(op.get<std::string>()))
    operation_id = op.get<std::string>();
  if (operation_id.empty()) operation_id = core::new_uuid_v4();
  // The retry record is cleared before a request of the user's and only after an automatic one
  // was admitted; the reset's own failures never decide the request.
  const bool automatic = at(request, "/automatic") == true;
  workspace_database::WorkspaceWriter* w = writer();
  if (!automatic && w) (void)reset_auto_retry(*w, memo_id, clock(), parts_.journal_processing);
  auto admitted = pipeline::run_in_span("admission", Value{{"memo_id", memo_id}, {"operation_id", operation_id}},
                                        clock(), [&] {
                                          return admit(memo_id, mode, request, interactive, operation_id,
                                                       std::move(*access));
                                        });
  if (automatic && admitted && w) (void)reset_auto_retry(*w, memo_id, clock(), parts_.journal_processing);
  return admitted;
}

bool ProcessingService::shutdown(std::optional<std::chrono::milliseconds> bound) {
  ai_->shutdown();
  std::jthread worker;
  {
    std::unique_lock lock(worker_mu_);
    if (bound && !core::wait_until_on(idle_cv_, lock, clock(), core::deadline_after(clock(), *bound),
                                      [&] { return !worker_running_; })) {
      return false;
    }
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  keep_held_states_at_quit();
  return true;
}

// A state the full disk kept from being written (a stop the page showed as done) is written at
// the quit when it can be; otherwise it is recorded where the next start stores it from.
void ProcessingService::keep_held_states_at_quit() {
  // Nothing held: the workspace is not reached at all (a second shutdown may come after it closed).
  if (ai_->unsaved_ids().empty()) return;
  workspace_database::WorkspaceWriter* w = writer();
  if (!w) return;
  auto left = ai_->settle_unsaved_at_quit(*w);
  if (left.empty()) return;
  std::vector<workspace::HeldState> states;
  std::filesystem::path folder;  // the workspace's, beside its database
  {
    auto g = workspace_database::lock_writer_checked(*w);
    if (!g) return;
    folder = std::filesystem::path(g->connection().path()).parent_path();
    for (auto& [id, state] : left)
      if (auto stored = workspace_database::load_record(g->connection(), "memo", id))
        states.push_back(workspace::HeldState{id, state.base_updated_at, std::move(*stored), std::move(state.memo)});
  }
  // Without the reserved file nothing more can be kept: the next start recovers the memo as busy.
  if (!folder.empty()) (void)workspace::record_held_states(folder, states);
}

bool ProcessingService::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(worker_mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return !worker_running_; });
}

// The entry of the worker thread: a fault of the loop or of a job body settles the job in
// progress and the loop runs again; the worker flag stays set throughout. The locks the fault
// left poisoned serve again first, the workspace writer's when a job was in progress.
void ProcessingService::worker_main() {
  for (;;) {
    try {
      run_loop();
      in_flight_.reset();
      return;
    } catch (...) {
      ai_->clear_poison();
      auto queued = std::move(in_flight_);
      if (queued) {
        if (workspace_database::WorkspaceWriter* w = writer()) workspace_database::clear_writer_poison(*w);
        try {
          settle_fault(queued);
        } catch (...) {
          // A fault of the settlement itself must not end the worker: the loop runs again.
        }
      }
    }
  }
}

void ProcessingService::run_loop() {
  for (;;) {
    std::shared_ptr<pipeline::ProcessingJob> front;
    {
      std::lock_guard lock(worker_mu_);
      if (ai_->shutting_down()) {
        drain_for_shutdown();
        return;
      }
      front = ai_->front_queued();
      if (!front) {
        worker_running_ = false;
        idle_cv_.notify_all();
        return;
      }
    }
    auto stop = [this] { return ai_->shutting_down(); };
    std::optional<inference_queue::Turn> turn = front->ticket->wait_turn(stop, true, nullptr);
    if (!turn) continue;
    // A job stopped while it waited has left the queue: its turn is dropped.
    if (ai_->shutting_down() || !ai_->pop_queued_if_front(front)) continue;
    auto queued = std::make_shared<Queued>();
    queued->job = std::move(front);
    run_one(std::move(queued), std::move(turn));
  }
}

void ProcessingService::run_one(std::shared_ptr<Queued> queued, std::optional<inference_queue::Turn> turn) {
  pipeline::ProcessingJob& job = *queued->job;
  queued->turn = std::move(turn);
  in_flight_ = queued;
  // The warm translation model gives its memory back to the job.
  if (parts_.unload_translation_model) parts_.unload_translation_model();
  ai_->set_active(pipeline::ActiveJob{job.memo_id, job.cancel, job.pause});
  if (!at(job.request, "/attempt_id").is_string()) job.request["attempt_id"] = core::new_uuid_v4();

  std::optional<std::string> poisoned;
  workspace_database::WorkspaceWriter* w = writer();
  if (w) {
    auto locked = workspace_database::lock_writer(*w);
    if (locked.poisoned) poisoned = std::string(workspace_database::kPoisonedLockText);
  }
  if (!poisoned) {
    std::optional<std::string> model = parts_.default_ai_model ? parts_.default_ai_model() : std::nullopt;
    job.request["model_identity"] = model ? *model : std::string(kDefaultModelIdentity);
  }
  plan_job_progress(*this, job);

  auto worker_span = pipeline::StageSpan::begin("worker", pipeline::task_view(job.request, job.memo_id), clock());
  job.request["chain_span_id"] = worker_span.span_id();

  // The attempt's lineage on the memo; a failure here (a poisoned writer too) does not stop the job.
  if (w) {
    auto stored = pipeline::update_memo_under_task(
        *w, job.task_ref(), {"generation"}, true, [&](Value& memo) { stamp_attempt_lineage(job.request, memo, clock()); },
        clock());
    if (!stored) {
      Value fields = pipeline::task_view(job.request, job.memo_id);
      fields["stage"] = "worker";
      fields["outcome"] = "partial";
      fields["reason_code"] = "lineage_persistence_failed";
      runtime_journal::record("chain", "stage_detail", std::move(fields));
    }
  }
  const auto started = clock().mono_now();
  runtime_journal::record("pipeline", "worker_start",
                          {{"task_id", job.task_id()}, {"memo_id", job.memo_id}, {"mode", job.mode}, {"stage", "worker_start"}});

  core::Result<Value> result = [&]() -> core::Result<Value> {
    if (poisoned) return core::fail(*poisoned);
    if (auto access = version_access::check_version_access(); !access) return core::fail("version_access_update_draining");
    return pipeline::run_processing_stage("processing", pipeline::task_view(job.request, job.memo_id),
                                          [&] { return run_job_body(*this, job); }, clock());
  }();

  if (!result && job.cancel->load() == pipeline::kJobInterrupted && at(job.request, "/cloud_transcription").is_object()) {
    // A cloud-route attempt is cancelled, not requeued, when a live session preempts it.
    int32_t interrupted = pipeline::kJobInterrupted;
    job.cancel->compare_exchange_strong(interrupted, pipeline::kJobCancelled);
  }
  if (!result && job.cancel->load() == pipeline::kJobInterrupted) {
    // Both stages show as queued again until the live session ends.
    for (const char* stage : {"transcription", "summary"})
      record_processing_event(job.task_id(), stage, "queued");
    std::move(worker_span).end_interrupted(pipeline::StageInterruption::retry_scheduled());
    preempted(queued, std::exchange(queued->turn, std::nullopt), started);
    return;
  }
  std::move(worker_span).end_with_result(result);
  if (!result) settle_failed_job(*this, job, result.error().message);
  finish(queued, result, started);
  queued->turn.reset();
  in_flight_.reset();
}

// A live session took the models: the memo shows the wait, the job's ticket goes back to the
// head of the inference queue and, once no live session remains, the job runs again first with a
// new attempt.
void ProcessingService::preempted(const std::shared_ptr<Queued>& queued, std::optional<inference_queue::Turn> turn,
                                  core::Clock::MonoTime started) {
  pipeline::ProcessingJob& job = *queued->job;
  if (workspace_database::WorkspaceWriter* w = writer()) {
    auto g = workspace_database::lock_writer_checked(*w);
    if (g) {
      auto memo = workspace_database::load_record(g->connection(), "memo", job.memo_id);
      if (memo && at(*memo, "/deleted_at").is_null()) {
        (*memo)["status"] = "queued";
        (*memo)["step"] = kWaitingForLive;
        Value& generation = (*memo)["generation"];
        if (!generation.is_object()) generation = Value::object();
        generation["phase"] = "waiting-realtime";
        (*memo)["updated_at"] = core::now_rfc3339(clock());
        if (workspace_database::save_record(g->connection(), "memo", *memo)) {
          g->release();
          pipeline::journal_processing(job.journal, *memo);
        }
      }
    }
  }
  if (ai_->speech()) ai_->speech()->clear_runtime_state();
  ai_->set_active(std::nullopt);
  if (turn) job.ticket->requeue_front(std::move(*turn));
  while (!ai_->shutting_down() && inference_queue::LIVE_SESSIONS.load() > 0 &&
         job.cancel->load() == pipeline::kJobInterrupted)
    clock().sleep_for(std::chrono::milliseconds(100));

  int32_t expected = pipeline::kJobInterrupted;
  if (job.cancel->compare_exchange_strong(expected, pipeline::kJobRunning)) {
    job.request["model_identity"] = nullptr;
    job.request["progress_plan_pending"] = nullptr;
    job.request["previous_attempt_id"] = at(job.request, "/attempt_id");
    job.request["attempt_id"] = core::new_uuid_v4();
    // The once-set cells belong to one attempt: a fresh job object carries the same identity.
    auto fresh = std::make_shared<pipeline::ProcessingJob>();
    fresh->memo_id = job.memo_id;
    fresh->mode = job.mode;
    fresh->request = job.request;
    fresh->cancel = job.cancel;
    fresh->has_integrity_record = job.has_integrity_record;
    fresh->journal = job.journal;
    fresh->speakers_overlap_asr = job.speakers_overlap_asr;
    fresh->pause = new_pause(*fresh, clock());
    fresh->ticket = job.ticket;
    fresh->access = std::move(job.access);
    ai_->enqueue_front(std::move(fresh));
  } else {
    ai_->unregister_job(job.memo_id);
    Value fields = pipeline::task_view(job.request, job.memo_id);
    fields["stage"] = "queue";
    fields["outcome"] = "cancelled";
    fields["reason_code"] = "cancelled";
    fields["committed"] = nullptr;
    fields["run_returned"] = true;
    fields["elapsed_ms"] = elapsed_ms(clock(), started);
    runtime_journal::record("pipeline", "job_terminal", std::move(fields));
    record_task_event(job.task_id(), "task",
                      Value{{"memo_id", job.memo_id}, {"phase", "cancelled"}, {"stage", "queue"}, {"committed", nullptr}});
    report_job_end(job, false, true);
  }
  in_flight_.reset();
}

void ProcessingService::drain_for_shutdown() {
  const auto drained = ai_->drain_queued();
  worker_running_ = false;
  idle_cv_.notify_all();
  for (const auto& job : drained) {
    const auto& request = job->request;
    ai_->unregister_job(job->memo_id);
    runtime_journal::record("pipeline", "job_terminal",
                            {{"memo_id", job->memo_id},
                             {"task_id", value_or_null(request, "/task_id")},
                             {"attempt_id", value_or_null(request, "/attempt_id")},
                             {"operation_id", value_or_null(request, "/operation_id")},
                             {"outcome", "deferred"},
                             {"reason_code", "shutdown_requested"},
                             {"stage", "queued"},
                             {"committed", true}});
  }
}

// After a fault the memo is settled only while it is still busy with this job; the job's other
// holdings are released either way and one outcome is journalled.
void ProcessingService::settle_fault(const std::shared_ptr<Queued>& queued) {
  pipeline::ProcessingJob& job = *queued->job;
  bool committed = false;
  bool speaker_failed = false;
  if (workspace_database::WorkspaceWriter* w = writer())
    if (auto g = workspace_database::lock_writer_checked(*w))
      if (auto memo = workspace_database::load_record(g->connection(), "memo", job.memo_id); memo && check_owner(*memo, job))
        if (!settle_faulted_memo(*memo, at(job.request, "/attempt_id"), kStoppedUnexpectedly, clock()))
          if (workspace_database::save_record(g->connection(), "memo", *memo)) {
            committed = true;
            speaker_failed = at(*memo, "/speaker_diarization/state") == "failed" ||
                             at(*memo, "/recorder_reconstruction/speaker_stage") == "failed";
            g->release();
            pipeline::journal_processing(job.journal, *memo);
          }
  ai_->set_active(std::nullopt);
  if (ai_->speech()) ai_->speech()->clear_runtime_state();
  ai_->unregister_job(job.memo_id);
  if (committed) record_task_event(job.task_id(), "task", Value{{"memo_id", job.memo_id}, {"phase", "failed"}});
  if (committed && parts_.events) {
    try {
      parts_.events("recording-progress", Value{{"id", job.memo_id}});
    } catch (const std::exception&) {
      // The memo is settled; a front end that misses the event reads it on its next refresh.
    }
  }
  // The in-flight record's ids: a request without a task id runs under its memo's id.
  runtime_journal::record("pipeline", "job_terminal",
                          {{"memo_id", job.memo_id},
                           {"task_id", job.task_id()},
                           {"attempt_id", value_or_null(job.request, "/attempt_id")},
                           {"operation_id", value_or_null(job.request, "/operation_id")},
                           {"speaker_outcome", speaker_failed ? Value("failed") : Value()},
                           {"stage", "terminal"},
                           {"outcome", "failed"},
                           {"reason_code", "task_panicked"},
                           {"committed", committed}});
  // Last: nobody else runs on the models before the failed memo is settled.
  queued->turn.reset();
}

void ProcessingService::emit_result_ready(const pipeline::ProcessingJob& job, const Value& memo,
                                          const Value& summary_id) {
  bool sent = false;
  if (parts_.events) {
    try {
      parts_.events("recording-result-ready", result_ready_payload(memo, summary_id));
      sent = true;
    } catch (const std::exception&) {
      // An emission that fails is journalled as such; the memo is already settled.
    }
  }
  pipeline::log_result_notification(job, !summary_id.is_null(), "in_app", sent);
}

// The attempt's last progress: written only while this attempt's lineage is on the memo, never
// over a progress the attempt already stopped.
void ProcessingService::terminal_progress(const pipeline::ProcessingJob& job, const std::string& outcome) {
  workspace_database::WorkspaceWriter* w = writer();
  const auto plan = pipeline::current_progress_plan(job);
  if (!w || !plan) return;
  const Value& attempt_value = at(job.request, "/attempt_id");
  const std::string attempt = attempt_value.is_string() ? attempt_value.get<std::string>() : std::string();
  auto view = load_memo_locked(*w, job.memo_id);
  if (!view) return;
  if (at(*view, "/generation/log_attempt_id") != Value(attempt)) {
    pipeline::log_progress_rejected(job, "attempt_mismatch");
    return;
  }
  const Value& stored = at(*view, "/processing_progress");
  if (at(stored, "/state") == "stopped" && at(stored, "/attempt") == Value(attempt)) return;
  std::optional<uint64_t> elapsed;
  if (const Value& since = at(*view, "/generation/started_at"); since.is_string())
    elapsed = pipeline::millis_since_rfc3339(since.get<std::string>(), clock());
  const char* state = outcome == "complete"    ? "complete"
                      : outcome == "failed"    ? "failed"
                      : outcome == "cancelled" ? "stopped"
                                               : "waiting";
  Value progress = processing_progress::settle_progress(stored, state, attempt, elapsed, clock());
  const Value& summary = at(*view, "/auto_processing/summary");
  if (std::string_view(state) == "waiting" && plan->has_stage("summary") && progress["stage"] == "organize" &&
      at(*view, "/speaker_diarization/state") == "complete" && !pipeline::speaker_stage_unsettled(*view) &&
      (summary == "waiting-cloud-authorization" || summary == "waiting-model")) {
    progress["stage"] = "summary";
    progress["phase"] = "prepare";
    progress["action"] = "prepareSummary";
    for (const char* k : {"percent", "completed", "total", "unit"}) progress[k] = nullptr;
  }
  if (outcome == "complete") progress["percent"] = 100;
  (void)pipeline::update_memo_under_task(
      *w, job.task_ref(), {"processing_progress"}, true,
      [&](Value& m) {
        if (at(m, "/generation/log_attempt_id") == Value(attempt)) m["processing_progress"] = progress;
      },
      clock());
  runtime_journal::record("pipeline", "progress_terminal",
                          {{"task_id", at(job.request, "/task_id")},
                           {"attempt_id", attempt_value},
                           {"memo_id", job.memo_id},
                           {"stage", "progress"},
                           {"progress_stage", at(progress, "/stage")},
                           {"progress_phase", at(progress, "/phase")},
                           {"progress_percent", at(progress, "/percent")},
                           {"progress_estimate", true},
                           {"progress_calibrated", at(progress, "/calibrated")},
                           {"outcome", outcome},
                           {"reason_code", outcome},
                           {"elapsed_ms", elapsed ? Value(*elapsed) : Value()}});
}

void ProcessingService::finish(const std::shared_ptr<Queued>& queued, const core::Result<Value>& result,
                               core::Clock::MonoTime started) {
  pipeline::ProcessingJob& job = *queued->job;
  const int32_t run = job.cancel->load();
  // The memo's state decides what the job left waiting and what is announced; a pooled read, so
  // the end of a job does not queue behind other writes. Unreadable: every member counts as absent.
  Value memo;
  if (workspace_database::WorkspaceWriter* w = writer(); w && read_pool())
    if (auto state = workspace::read_memo_state_snapshot({*read_pool(), *w}, job.memo_id)) memo = std::move(*state);

  const std::optional<std::string> waiting = waiting_reason(memo);
  const bool failed_stage = !result && run == 0 && at(memo, "/speaker_diarization/state") == "failed";
  const std::string outcome = result ? (waiting ? "deferred" : "complete") : (run != 0 ? "cancelled" : "failed");

  terminal_progress(job, outcome);
  record_task_event(job.task_id(), "task", Value{{"memo_id", job.memo_id}, {"phase", outcome}});

  // A failed automatic attempt counts towards the automatic retries of its operation.
  if (!result && run == 0 && at(job.request, "/automatic") == true)
    if (workspace_database::WorkspaceWriter* w = writer())
      pipeline::record_auto_attempt_failure(*w, job.memo_id, processing_progress::classify_error(result.error().message),
                                            clock(), parts_.journal_processing);

  const bool notify_transcript = should_notify_transcript(memo, job, result.has_value(), run, waiting);
  // A request without a task id runs under its memo's id.
  Value outcome_fields{{"task_id", job.task_id()},
                       {"memo_id", job.memo_id},
                       {"mode", job.mode},
                       {"operation_id", at(job.request, "/operation_id")},
                       {"attempt_id", at(job.request, "/attempt_id")},
                       {"parent_span_id", at(job.request, "/chain_span_id")},
                       {"revision", at(memo, "/revision")}};
  outcome_fields.update(stage_outcomes(memo, job.request, run != 0));
  outcome_fields["worker_complete"] = true;
  outcome_fields["stage"] = "terminal";
  outcome_fields["outcome"] = outcome;
  outcome_fields["reason_code"] = outcome;
  outcome_fields["cancelled"] = !result && run != 0;
  outcome_fields["deferred"] = waiting ? Value(*waiting) : Value();
  outcome_fields["failed_stage"] = failed_stage ? Value("speaker-identification") : Value();
  outcome_fields["notify_transcript"] = notify_transcript;
  outcome_fields["elapsed_ms"] = elapsed_ms(clock(), started);
  runtime_journal::record("pipeline", "job_terminal", std::move(outcome_fields));

  if (parts_.events) parts_.events("recording-progress", Value{{"id", job.memo_id}});
  if (notify_transcript) {
    emit_result_ready(job, memo, Value());
    if (at(memo, "/recording").is_object() && at(memo, "/generation/phase") != "complete" && parts_.transcript_ready) {
      auto [attempted, shown] = parts_.transcript_ready();
      if (attempted) pipeline::log_result_notification(job, false, "native", shown.has_value());
    }
  }
  report_job_end(job, result.has_value(), run != 0);
  if (ai_->speech()) ai_->speech()->clear_runtime_state();
  ai_->unregister_job(job.memo_id);
  ai_->set_active(std::nullopt);

  // The job waited for its summary model while another one is ready: the memos that wait for a
  // model are looked at again, off this worker.
  if (waiting == "summary-waiting-model" && parts_.resume_waiting_for_models) {
    const Value status = ai_->status_json();
    if (at(status, "/model") == true && at(status, "/llm_model") != at(job.request, "/model_identity"))
      parts_.resume_waiting_for_models();
  }
}

}  // namespace processing
