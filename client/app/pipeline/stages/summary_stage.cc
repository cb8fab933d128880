/*
 * Runs the summary stage of a job, from checking the request to storing the document and
 * announcing it. The request takes one of three routes: a cloud run, a local model server, or an
 * answer without a model when no segment is eligible; mind maps share the local setup and then
 * branch off. The document is committed in one transaction that checks ownership, cancellation and
 * the transcript's revision again, since these may change while text is generated. Duration
 * sample, events and notification follow the commit. `retry` tells the caller that the local
 * server was lost.
 */
#include "pipeline/stages/summary_stage.h"

#include <algorithm>
#include <chrono>

#include "analytics/processing.h"
#include "core/journal.h"
#include "core/error.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "diagnostic_bridge/events.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/stages/cancel_watcher.h"
#include "pipeline/task_memo_update.h"
#include "processing_progress/error_class.h"
#include "processing_progress/stage_span.h"
#include "summaries/summary_store.h"
#include "summary_generation/run_context.h"
#include "cloud_ai/runs.h"
#include "cloud_ai/summary.h"
#include "summary_generation/job_steps.h"
#include "summary_generation/local_completion.h"
#include "summary_generation/summary_job.h"
#include "summary_generation/summary_orderings.h"
#include "workspace_database/record_store.h"

namespace pipeline {

using core::json::member;
using core::json::Value;
using core::json::text_is;
using core::json::text_or_empty;

// Builds the address in the same way as `endpoint_guard`, which compares whole strings; a change
// to one must be made in the other.
core::Result<std::string> SummaryServer::endpoint() {
  if (!alive()) return core::fail(std::string(summary_generation::kLocalRuntimeCouldNotStart));
  return base_address() + "/v1";
}

// The guard keeps a plain pointer to the server, so the server must outlive it. The address is
// fixed when the guard is made, and `lost` is set on a refusal but not cleared by a later success.
std::function<bool(std::string_view)> SummaryServer::endpoint_guard(std::shared_ptr<std::atomic<bool>> lost) {
  return [this, v1 = base_address() + "/v1", lost = std::move(lost)](std::string_view address) {
    const bool ok = address == v1 && alive();
    if (!ok && lost) lost->store(true);
    return ok;
  };
}

core::Result<Value> SummaryStageHost::generate_cloud_summary(ProcessingJob& job, const Value& request,
                                                             const std::atomic<int32_t>& cancel) {
  cloud_ai::CloudApp app = cloud_ai::cloud_app(jobs().writer());
  app.clock = &jobs().clock();
  cloud_ai::SummaryProgress progress;
  // Holds references to this host and the job, which both outlive the call below.
  progress.publish = [this, &job](std::string_view text) { return publish_summary_status(jobs(), job, text); };
  progress.span_context = task_view(request, job.memo_id);
  return cloud_ai::generate_cloud_summary(app, request, cancel, progress);
}

core::Status SummaryStageHost::mark_cloud_result_saved(storage::Connection& conn, std::string_view run_id) {
  return cloud_ai::mark_local_result_saved(conn, run_id);
}

namespace {

std::vector<Value> segments_of(const Value& request) {
  const Value& segments = member(request, "source_segments");
  if (!segments.is_array()) return {};
  return {segments.begin(), segments.end()};
}

// Counts decoded characters, not bytes, so text in different scripts is measured alike. Segments
// without a text add nothing.
uint64_t source_chars(const std::vector<Value>& segments) {
  uint64_t chars = 0;
  for (const auto& s : segments)
    if (const auto text = core::json::as_string(member(s, "text"))) chars += core::unicode::decode_utf8(*text).size();
  return chars;
}

// Parks an automatic cloud summary that was not authorised; the memo stays readable as ready.
core::Status park_for_cloud_authorization(JobHost& jobs, const ProcessingJob& job) {
  const core::Clock& clock = jobs.clock();
  auto guard = TRY(workspace_database::lock_writer_checked(jobs.writer()));
  storage::Connection& conn = guard.connection();
  Value memo = TRY(workspace_database::load_record(conn, "memo", job.memo_id));
  // Checked under the same writer lock as the save, so no other writer can take over the memo in
  // between.
  TRY(check_task_owns_recording(memo, job.owner_task_id()));
  memo["status"] = "ready";
  memo["step"] = "Transcript ready";
  if (!memo["generation"].is_object()) memo["generation"] = Value::object();
  memo["generation"]["phase"] = "transcript-ready";
  if (!memo["auto_processing"].is_object()) memo["auto_processing"] = Value::object();
  memo["auto_processing"]["summary"] = "waiting-cloud-authorization";
  // The parked state now rests on `auto_processing.summary` alone, which the stop code also
  // recognises as waiting.
  memo["processing_request"] = nullptr;
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(conn, "memo", memo));
  guard.release();
  journal_processing(job.journal, memo);
  return {};
}

// Whether the server held for this call died: the caller may then run the stage once more.
void apply_retry_rule(const std::shared_ptr<SummaryServer>& server, std::atomic<bool>& retry) {
  if (server && !server->alive()) retry.store(true);
}

core::Result<CommittedSummary> commit_in_transaction(SummaryStageHost& host, storage::Connection& conn,
                                                     ProcessingJob& job, const Value& request, Value document,
                                                     bool cloud) {
  const core::Clock& clock = host.jobs().clock();
  CommittedSummary out;
  Value memo = TRY(workspace_database::load_record(conn, "memo", job.memo_id));
  TRY(check_task_owns_recording(memo, job.owner_task_id()));
  // The checks run inside the transaction because generation takes time. A request made from
  // revision 4 must not store its summary once the memo is at revision 5, nor after the memo was
  // trashed or the job cancelled.
  TRY(check_cancelled(*job.cancel));
  if (member(memo, "revision") != member(request, "source_revision")) return core::fail(std::string(kTranscriptChanged));
  if (!member(memo, "deleted_at").is_null()) return core::fail(std::string(kDeletedDuringGeneration));
  // Must be read before the status is set to "ready" below; the notification at the end of the
  // stage depends on it.
  out.memo_was_ready = text_is(member(memo, "status"), "ready");
  if (!document.is_object()) return core::fail("The summary engine returned no document");
  if (!core::json::as_string(member(document, "id")).has_value()) document["id"] = core::new_uuid_v4();
  TRY(summaries::store_generated_summary(conn, memo, document));
  // Part of the same transaction as the summary, so a cloud run is not marked as saved when the
  // summary is rolled back.
  if (cloud) TRY(host.mark_cloud_result_saved(conn, job.task_id()));
  memo["status"] = "ready";
  memo["step"] = "Summary saved";
  if (member(memo, "recorder_source_identity").is_string() || member(memo, "recorder_device_id").is_string())
    memo["recorder_summary_state"] = "completed";
  memo["progress"] = 100;
  memo["error"] = "";
  memo["warning"] = "";
  if (!memo["generation"].is_object()) memo["generation"] = Value::object();
  memo["generation"]["phase"] = "complete";
  if (!memo["auto_processing"].is_object()) memo["auto_processing"] = Value::object();
  memo["auto_processing"]["summary"] = "complete";
  memo["processing_request"] = nullptr;
  repair_transcription_cancellation(memo, request);
  memo["updated_at"] = core::now_rfc3339(clock);
  TRY(workspace_database::save_record(conn, "memo", memo));
  // Last point at which a cancel still has effect: one that arrives during the writes turns them
  // into a rollback.
  TRY(check_cancelled(*job.cancel));
  // The memo's own `summary` is preferred over the new document, and the document id is taken from
  // the same one, so the two agree in the result.
  const Value& selected = member(memo, "summary");
  out.stored = Value{{"recording", memo},
                     {"summary", selected.is_object() ? selected : document},
                     {"revision", member(memo, "revision")},
                     {"document_id", selected.is_object() ? member(selected, "id") : member(document, "id")}};
  out.memo = std::move(memo);
  return out;
}

}  // namespace

// Ineligible means that every segment carries an explicit false. Two false segments and one
// without the flag are still eligible, and so is a request whose segment list is missing or empty.
bool summary_content_eligible(const Value& request) {
  const Value& segments = member(request, "source_segments");
  if (!segments.is_array() || segments.empty()) return true;
  return std::any_of(segments.begin(), segments.end(), [](const Value& s) {
    return member(member(s, "recognition"), "summary_eligible") != Value(false);
  });
}

core::Result<CommittedSummary> commit_summary(SummaryStageHost& host, ProcessingJob& job, const Value& request,
                                              Value document, bool cloud) {
  auto guard = TRY(workspace_database::lock_writer_checked(host.jobs().writer()));
  storage::Connection& conn = guard.connection();
  TRY(conn.exec("BEGIN"));
  auto done = commit_in_transaction(host, conn, job, request, std::move(document), cloud);
  if (!done) {
    // SQLite can end the transaction by itself on some errors, so ROLLBACK is sent only while one
    // is open.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return core::fail(done.error());
  }
  auto committed = conn.exec("COMMIT");
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  if (!committed) return core::fail(committed.error().message);
  // The writer lock is released before journaling, which needs nothing but the memo copy.
  guard.release();
  journal_processing(job.journal, done->memo);
  return done;
}

// Success does not imply a stored summary: a job parked for authorization or for a missing model
// may end without error too. `retry` is set here but not cleared, so the caller must pass it in as
// false.
core::Status run_summary_stage(SummaryStageHost& host, ProcessingJob& job, const Value& incoming,
                               std::atomic<bool>& retry) {
  JobHost& jobs = host.jobs();
  const core::Clock& clock = jobs.clock();
  TRY(check_cancelled(*job.cancel));
  const bool mindmap = job.mode == "mindmap";
  const std::string task_id = text_or_empty(member(incoming, "task_id")).empty() ? job.memo_id : text_or_empty(member(incoming, "task_id"));
  diagnostic_bridge::record_summary_requested(task_id, job.memo_id, job.mode);

  const std::vector<Value> segments = segments_of(incoming);
  bool eligible = true;
  // Mind maps skip the eligibility test and keep `eligible` true, which together with `cloud`
  // being false sends them through the local model setup.
  if (!mindmap) {
    TRY(update_summary_progress(jobs, job, segments));
    TRY(jobs.report_progress(job, "summary", "prepare"));
    eligible = summary_content_eligible(incoming);
  }

  // The stage's own status writes turn the memo "summarizing", so whether it held notes already
  // is read before them: a regenerated summary posts no second notification.
  bool ready_at_start = false;
  Value stored = Value::object();
  {
    // A failed load is not an error at this point: it counts as not ready and leaves an empty
    // object, and the commit loads the memo again with its own checks.
    auto guard = TRY(workspace_database::lock_writer_checked(jobs.writer()));
    auto memo = workspace_database::load_record(guard.connection(), "memo", job.memo_id);
    ready_at_start = memo && text_is(member(*memo, "status"), "ready");
    if (memo) stored = std::move(*memo);
  }
  // The engine writes with the template object; a request stored with a template name gets it here.
  std::optional<Value> upgraded;
  if (!mindmap && !member(member(incoming, "template"), "sections").is_array())
    upgraded = TRY(with_template_object(incoming, stored));
  const Value& request = upgraded ? *upgraded : incoming;

  auto watcher = TRY(CancelWatcher::start(job.cancel));

  const std::string model = text_or_empty(member(request, "model_identity"));
  const Value& cloud_summary = member(request, "cloud_summary");
  // A cloud request without eligible content is not sent to the cloud; it falls through to the
  // route without a model.
  const bool cloud = !mindmap && eligible && text_is(member(cloud_summary, "mode"), "cloud");

  // A manual submission needs no further authorization. An automatic one needs `auto_authorized`
  // to be exactly true, so a missing member parks the job before its content goes out.
  if (cloud && !text_is(member(cloud_summary, "submission"), "manual") &&
      member(cloud_summary, "auto_authorized") != Value(true))
    return park_for_cloud_authorization(jobs, job);

  const bool local_model = !cloud && eligible;
  std::optional<InstalledLlmRuntime> runtime;
  std::shared_ptr<SummaryServer> server;
  std::string endpoint;
  std::optional<summary_generation::ModelContextScope> model_context;
  // Declared after `server` and so destroyed before it, which the plain pointer inside the
  // endpoint guard relies on.
  std::optional<summary_generation::SummaryScope> run_scope;
  if (local_model) {
    TRY(host.capability_gate(model, "summary"));
    if (!mindmap) {
      runtime = TRY(host.installed_runtime());
      // The model files are looked up only once the runtime is installed. Either one missing parks
      // the summary as waiting for the model instead of failing it.
      const bool ready = runtime && runtime->installed && TRY(host.model_files_installed(model));
      if (!ready) {
        // Without this check a job stopped in the meantime would go on to mark its memo as waiting
        // for a model.
        TRY(check_cancelled(*job.cancel));
        return host.mark_summary_waiting_model(job, request);
      }
    }
    TRY(publish_summary_status(jobs, job, kLoadingSummaryModel));
    const AnswerModelEntry entry = TRY(host.managed_answer_model(model));
    if (!entry.managed) return core::fail(std::string(kNotManagedModel));
    if (!entry.summary_capable) return core::fail(std::string(kAskOnlyModel));
    {
      Value context = task_view(request, job.memo_id);
      context["model_id"] = model;
      context["runtime"] = "llama-server";
      auto span = StageSpan::begin("model_runtime", context, clock);
      auto obtained = host.obtain_server(model);
      // Ended before the result is examined, so a failed start is recorded in the span too.
      std::move(span).end_with_result(obtained);
      if (!obtained) return core::fail(obtained.error());
      server = std::move(*obtained);
    }
    // The hook holds its own share of the server, so the pointer stays valid for as long as the
    // watcher keeps it.
    watcher->hold_server([server] { server->stop(); });
    model_context.emplace(summary_generation::SummaryModelContext{
        .access_key = server->access_key(), .context_window = server->context_window(), .task_id = task_id,
        .memo_id = job.memo_id});
    // A call the guard refuses marks the server lost: the retry flag the summary gate reads. The
    // scope ends with this call, before the flag does.
    std::shared_ptr<std::atomic<bool>> lost(&retry, [](std::atomic<bool>*) {});
    // `lost` points at `retry` with a deleter that does nothing, because the caller owns the flag.
    // A refused address therefore sets `retry` directly.
    run_scope.emplace(summary_generation::SummaryScope::enter({.context_tokens = server->context_window()},
                                                              server->endpoint_guard(std::move(lost))));
    // Asked after the scope is entered, since the server may have died after it was obtained; in
    // that case the caller may run the stage again.
    auto confirmed = server->endpoint();
    if (!confirmed) {
      apply_retry_rule(server, retry);
      return core::fail(confirmed.error());
    }
    endpoint = std::move(*confirmed);
  } else {
    // Without eligible content the engine answers without a model; it may reach no server.
    run_scope.emplace(summary_generation::SummaryScope::enter({}, [](std::string_view) { return false; }));
  }
  // Obtaining a server can take long, so a cancel is looked for once more before generation
  // starts.
  TRY(check_cancelled(*job.cancel));
  // Called while the watcher, server and scopes above are still in place, which it would lose if
  // this moved out of the function.
  if (mindmap) return run_mind_map_branch(host, job, request);

  analytics_processing::record_stage_event(
      task_id, "summary", model, cloud ? "cloud" : "llama",
      runtime ? std::optional<std::string_view>(processing_progress::parse_gpu_backend(runtime->backend)) : std::nullopt);
  TRY(jobs.report_progress(job, "summary", "prepare"));
  // Must be set before the estimate starts, which gives up when the count is zero.
  job.summary_timing.source_chars.set(source_chars(segments));
  publish_summary_eta_start(jobs, host.eta_history(), job, cloud);

  core::Result<Value> document = Value();
  if (cloud) {
    const std::string cloud_model = model.empty() ? "cloud" : model;
    diagnostic_bridge::record_pipeline_event(task_id, job.memo_id, "started", "summary", cloud_model);
    // A cloud failure does not touch `retry`, which stands for a lost local server.
    document = host.generate_cloud_summary(job, request, *job.cancel);
    if (!document) {
      diagnostic_bridge::record_pipeline_event(task_id, job.memo_id, "failed", "summary", cloud_model,
                                               processing_progress::classify_error(document.error().message));
      return core::fail(document.error());
    }
    diagnostic_bridge::record_pipeline_event(task_id, job.memo_id, "finished", "summary", cloud_model, "succeeded");
  } else {
    // The hooks capture locals by reference, which holds because `summarize_recording` gets them
    // for this one call.
    summary_generation::SummaryJobHooks hooks;
    hooks.status = [&](std::string_view text) { return publish_summary_status(jobs, job, text); };
    hooks.progress = [&](std::string_view phase, uint64_t completed, uint64_t total) {
      return jobs.apply_progress_update(job, "summary", phase,
                                        {.completed = static_cast<double>(completed),
                                         .total = static_cast<double>(total),
                                         .unit = std::string(summary_generation::summary_progress_unit(phase))},
                                        "running");
    };
    hooks.clock = &clock;
    // Without eligible content `endpoint` is empty, matching the scope that refuses all addresses.
    document = summary_generation::summarize_recording(endpoint, request, *job.cancel, hooks);
    if (!document) {
      apply_retry_rule(server, retry);
      return core::fail(document.error());
    }
  }

  TRY(publish_summary_status(jobs, job, kSavingSummary));
  auto span = StageSpan::begin("summary_commit", task_view(request, job.memo_id), clock);
  auto committed = commit_summary(host, job, request, std::move(*document), cloud);
  // Both outcomes end the span: a failure with its error, a success with the revisions and
  // document id that were stored.
  if (!committed) {
    std::move(span).end_with_result(committed);
    return core::fail(committed.error());
  }
  std::move(span).succeed(Value{{"committed", true},
                                {"revision", member(committed->stored, "revision")},
                                {"source_revision", member(request, "source_revision")},
                                {"document_id", member(committed->stored, "document_id")}});

  TRY(complete_stage_progress(jobs, job, "summary"));
  SummaryTiming& timing = job.summary_timing;
  const uint64_t chars = timing.source_chars.get().value_or(0);
  // Runs without eligible content are left out, because they used no model and their short times
  // would pull later estimates down.
  if (const auto started = timing.started.get(); eligible && started && timing.estimate_gate.load() && chars > 0) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - *started).count();
    // Uses the same key function as the estimate at the start, so this sample can serve the next
    // run of the same model and template.
    host.eta_history().record_sample(summary_eta_context_key(jobs, job, cloud), chars,
                                     static_cast<uint64_t>(std::max<int64_t>(0, elapsed)));
  }
  host.emit_recording_result_ready(committed->stored, committed->memo);
  // Both flags are needed. For a regenerated summary the memo is "ready" at the start but may be
  // "summarizing" at the commit, so `memo_was_ready` is false while `ready_at_start` is true, and
  // no notification goes out.
  if (!committed->memo_was_ready && !ready_at_start && member(committed->stored, "recording").is_object())
    host.send_notes_ready_notification(job, committed->stored);
  diagnostic_bridge::record_summary_succeeded(committed->memo, task_id);
  return {};
}

}  // namespace pipeline
