/*
 * Carries the pipeline's job and summary stages on the service's workspace, events, clock and
 * language model servers. Progress reports become memo writes that can carry a remaining-time
 * estimate, with past durations read from and added to the stored histories. For a summary, a
 * server is obtained first and kept by the summary host, and the notes calls then go to it. Two
 * model sources share the same installation checks and differ in the server: one wraps a server
 * that is already running, the other starts its own and can stop it.
 */
#include "processing/summary_host.h"

#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/start_wrappers.h"
#include "core/time.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/task_memo_update.h"
#include "processing/auto_retry.h"
#include "processing/notes_model.h"
#include "processing/outcome.h"
#include "processing/progress.h"
#include "speaker_identity/speaker_names.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summary_eta/summary_eta.h"
#include "summary_generation/local_completion.h"
#include "transcription_eta/estimator.h"
#include "workspace_database/record_store.h"

namespace processing {

using pipeline::json_lookup::at;

namespace {

// Estimating and recording both build the identity here, so a recorded sample is filed under the
// same key a later estimate looks up. A field left out would mix the durations of unlike runs.
summary_eta::SummaryEtaIdentity identity_of(const pipeline::SummaryEtaKey& key) {
  return {key.route, key.model_identity, key.runtime, key.backend, key.template_id, key.template_version};
}

ProgressTarget target_of(ProcessingService& s, workspace_database::WorkspaceWriter& w) {
  return ProgressTarget{&w, s.parts().events, &s.clock()};
}

// The server the AI service runs; it belongs to that service, so this handle never stops it.
class RunningServer final : public pipeline::SummaryServer {
 public:
  explicit RunningServer(summary_generation::LocalModelEndpoint e) : e_(std::move(e)) {}
  // Drops a trailing "/v1" because run_local_notes_model appends it again: a base ending in
  // "8080/v1" is returned ending in "8080", and the call goes to "8080/v1", not "8080/v1/v1".
  std::string base_address() const override {
    std::string base = e_.base_url;
    if (base.ends_with("/v1")) base.resize(base.size() - 3);
    return base;
  }
  std::string access_key() const override { return e_.access_key; }
  uint64_t context_window() const override {
    // 0 stands for an unknown window and gives the default, so callers do not get 0 from the
    // endpoint.
    return e_.context_window ? e_.context_window : summary_generation::kDefaultContextWindow;
  }
  void stop() override {}
  // The handle does not probe the server, so a second obtain_server call for the same model id
  // keeps it.
  bool alive() override { return true; }

 private:
  summary_generation::LocalModelEndpoint e_;
};

// The "llm" runtime as installed for this host's backend and the catalogue's models, as the start
// host finds them.
class CatalogSummaryModels : public SummaryModels {
 public:
  explicit CatalogSummaryModels(std::shared_ptr<ask_ai_runtime::ProgramStartHost> host) : host_(std::move(host)) {}
  // Not installed is a successful answer with an empty optional; an error means the status itself
  // could not be read.
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override {
    const auto status = TRY(host_->installed_llm_status());
    if (!status.installed) return std::optional<pipeline::InstalledLlmRuntime>();
    return std::optional<pipeline::InstalledLlmRuntime>(pipeline::InstalledLlmRuntime{true, status.backend});
  }
  // A failed catalogue lookup is returned as an error here, while managed_answer_model below
  // answers a missing entry with {false, false}.
  core::Result<bool> model_files_installed(std::string_view model_id) override {
    const auto entry = TRY(ask_ai_models::catalog_entry(model_id));
    return ask_ai_models::check_installed_files(entry);
  }
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view model_id) override {
    auto entry = ask_ai_models::answer_model_entry(model_id);
    if (!entry) return pipeline::AnswerModelEntry{false, false};
    return pipeline::AnswerModelEntry{true, entry->summary_supported};
  }

 protected:
  // Protected because StartedServerModels also starts its servers through this host.
  std::shared_ptr<ask_ai_runtime::ProgramStartHost> host_;
};

// The model id and the cancel flag are ignored, since nothing is started: the endpoint callback
// says which server is in use and is asked on each call. The start host created here serves the
// inherited installation checks.
class RunningServerModels final : public CatalogSummaryModels {
 public:
  explicit RunningServerModels(std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint)
      : CatalogSummaryModels(std::make_shared<ask_ai_runtime::ProgramStartHost>()), endpoint_(std::move(endpoint)) {}
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(
      std::string_view, const std::shared_ptr<std::atomic<int32_t>>&) override {
    auto endpoint = TRY(endpoint_());
    return std::shared_ptr<pipeline::SummaryServer>(std::make_shared<RunningServer>(std::move(endpoint)));
  }

 private:
  std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint_;
};

// A server this stage started; it stops with the last handle, or earlier through stop().
class StartedServer final : public pipeline::SummaryServer {
 public:
  StartedServer(std::shared_ptr<ask_ai_runtime::StartHost> host, ask_ai_runtime::LocalRuntimeServer server)
      : host_(std::move(host)), server_(std::move(server)) {}
  std::string base_address() const override { return server_.base_address(); }
  std::string access_key() const override { return server_.access_key(); }
  // A token count of 0 gives the default window, as for the running server.
  uint64_t context_window() const override {
    return server_.context_tokens() ? server_.context_tokens() : summary_generation::kDefaultContextWindow;
  }
  // Goes through the registry, which is told of the child to end. A server without a child process
  // is left alone.
  void stop() override {
    if (server_.child()) host_->registry().stop_server(*server_.child());
  }
  // Does a real check, unlike the running server's handle, so a server that has died is replaced
  // at the next obtain_server call.
  bool alive() override { return ask_ai_runtime::ensure_server_alive(server_).has_value(); }
  core::Result<std::string> endpoint() override { return ask_ai_runtime::openai_base_url(server_); }
  std::function<bool(std::string_view)> endpoint_guard(std::shared_ptr<std::atomic<bool>> lost) override {
    return ask_ai_runtime::endpoint_guard(server_, std::move(lost));
  }

 private:
  std::shared_ptr<ask_ai_runtime::StartHost> host_;  // its registry outlives the child
  // Declared after `host_` and so destroyed before it: the host is still there while the server is
  // torn down. Swapping the two members would reverse that.
  ask_ai_runtime::LocalRuntimeServer server_;
};

class StartedServerModels final : public CatalogSummaryModels {
 public:
  using CatalogSummaryModels::CatalogSummaryModels;
  // The watched start: the job's cancel, a live session or the shutdown ends it within ~20 ms. The
  // stage's own span is the "model_runtime" one, so this start opens none of its own.
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(
      std::string_view model_id, const std::shared_ptr<std::atomic<int32_t>>& cancel) override {
    std::function<bool()> cancelled;
    // Any state other than running ends the start, not just one particular cancel value. The
    // lambda holds its own share of the flag, so the flag outlives the watch; without a flag the
    // function stays empty.
    if (cancel) cancelled = [cancel] { return cancel->load() != pipeline::kJobRunning; };
    auto started = TRY(ask_ai_runtime::start_with_cancel_watch(*host_, model_id, cancelled,
                                                               ask_ai_runtime::kNoContextBound, false, std::nullopt));
    // The handle shares the start host, so the host stays alive even if this models object goes
    // first.
    return std::shared_ptr<pipeline::SummaryServer>(std::make_shared<StartedServer>(host_, std::move(started)));
  }
};

}  // namespace

// The last member is the number of samples in the calculation that are not real ones: 5 samples of
// which 3 are real give 2. With 3 and 5 it gives 0, where an unsigned subtraction would wrap to a
// huge number.
std::optional<pipeline::SummaryEstimate> StoredSummaryEtaHistory::estimate(const pipeline::SummaryEtaKey& key,
                                                                           uint64_t source_chars) {
  const auto e = summary_eta::estimate_summary_duration(identity_of(key), {key.task_id, key.memo_id, key.attempt_id},
                                                        source_chars);
  if (!e) return std::nullopt;
  const uint64_t samples = e->calculation_sample_count;
  return pipeline::SummaryEstimate{e->eta_seconds, samples, e->real_sample_count,
                                   samples > e->real_sample_count ? samples - e->real_sample_count : 0};
}

// Copies the state into the estimator's type and back. Both members are written back even when the
// total did not change, because the last fraction may have moved and the next revision starts from
// it.
bool StoredSummaryEtaHistory::revise_total(pipeline::SummaryRevisionState& state, double elapsed, double fraction) {
  summary_eta::RevisionState revision{state.total, state.last_fraction};
  const bool changed = summary_eta::revise_estimate(revision, elapsed, fraction).changed;
  state = {revision.estimate_seconds, revision.last_fraction};
  return changed;
}

void StoredSummaryEtaHistory::record_sample(const pipeline::SummaryEtaKey& key, uint64_t source_chars,
                                            uint64_t elapsed_ms) {
  // A rejected sample leaves the history as it was.
  (void)summary_eta::record_summary_sample(identity_of(key), {key.task_id, key.memo_id, key.attempt_id}, source_chars,
                                           elapsed_ms);
}

core::Status ServiceJobHost::apply_progress_update(pipeline::ProcessingJob& job, std::string_view stage,
                                                   std::string_view phase, const pipeline::ProgressCounters& c,
                                                   std::string_view state) {
  return processing::apply_progress_update(progress_target(job), job,
                                           ProgressUpdate{stage, phase, c.completed, c.total, c.unit, state});
}

// The summary estimate rides on the progress write itself, so it obeys the same throttle.
ProgressTarget ServiceJobHost::progress_target(pipeline::ProcessingJob& job) {
  // The callback captures this host and the job by reference, so the target is meant for the
  // progress call at hand and must not be kept beyond either. While the job's estimate gate is
  // closed it gives no estimate, and the progress write goes out without one.
  ProgressTarget target = target_of(s_, w_);
  target.summary_remaining = [this, &job](double fraction) -> std::optional<pipeline::SummaryRemaining> {
    if (!job.summary_timing.estimate_gate.load()) return std::nullopt;
    return pipeline::summary_eta_now(history_, job, fraction, s_.clock());
  };
  return target;
}

std::optional<transcription_eta::TranscriptionEtaEstimate> ServiceJobHost::estimate_transcription(
    const pipeline::TranscriptionEtaContext& context, double audio_seconds) {
  return transcription_eta::estimate(context.profile, context.ids, audio_seconds);
}

void ServiceJobHost::record_transcription_sample(const pipeline::TranscriptionEtaContext& context, uint64_t active_ms,
                                                 double audio_seconds) {
  // A rejected sample leaves the history as it was.
  (void)transcription_eta::record_sample(context.profile, context.ids, active_ms, audio_seconds);
}

// A local run starts its transcription clock at "prepare"; the estimate follows from the plan's
// audio length, else the memo's stored duration.
void ServiceJobHost::seed_transcription_eta(pipeline::ProcessingJob& job) {
  // Seeding is a side step that returns no status: a cloud run, a failed lock or load, or a memo
  // that needs no transcription ends it quietly, and the progress report goes on.
  if (at(job.request, "/cloud_transcription").is_object()) return;
  Value memo;
  {
    // The inner block holds the writer's lock just for the read; the memo is moved out so that the
    // estimate is worked out and published without it.
    auto g = workspace_database::lock_writer_checked(w_);
    if (!g) return;
    auto loaded = workspace_database::load_record(g->connection(), "memo", job.memo_id);
    if (!loaded) return;
    memo = std::move(*loaded);
  }
  // A missing or non-boolean member differs from true as well, so the clock starts only for a memo
  // that plainly asks for transcription.
  if (at(memo, "/generation/needs_asr") != true) return;
  // Set before the estimate is known, so a run without one still has its start time.
  job.transcription_started.set(s_.clock().mono_now());
  const auto plan = pipeline::current_progress_plan(job);
  // Without a plan, or with a plan that has no audio length, an empty value goes in and the memo's
  // duration is used.
  const auto seconds = pipeline::log_transcription_eta_seed(plan ? plan->audio_seconds : std::nullopt, memo, job);
  if (!seconds) return;
  pipeline::publish_transcription_eta(*this, job, *seconds);
  pipeline::store_progress_eta(*this, job);
}

namespace {

// The analytics phase a progress phase stands for.
std::string_view analytics_phase(std::string_view phase) {
  // Five working phases are folded into one: "draft" and "merge" both count as "infer". An unknown
  // phase ends as "other", so a new phase is still recorded before it is added here.
  for (std::string_view infer : {"asr", "scan", "draft", "merge", "overview"})
    if (phase == infer) return "infer";
  if (phase == "save" || phase == "commit") return "save";
  if (phase == "prepare") return "prepare";
  if (phase == "visuals" || phase == "structure") return "validate";
  if (phase == "speakers") return "speakers";
  return "other";
}

}  // namespace

// The analytics event comes first, then the seeding, so the first progress write of a local run
// comes after its estimate has been published. Any stage key other than "summary" counts as
// "transcription" for analytics and as "organize" for the memo. The returned status is that of the
// progress write.
core::Status ServiceJobHost::report_progress(pipeline::ProcessingJob& job, std::string_view stage_key,
                                             std::string_view phase) {
  const bool summary = stage_key == "summary";
  s_.record_processing_event(job.task_id(), summary ? "summary" : "transcription", analytics_phase(phase));
  if (!summary && phase == "prepare") seed_transcription_eta(job);
  return processing::report_progress(progress_target(job), job, summary ? "summary" : "organize", phase);
}

std::string ServiceJobHost::backend_preference() { return local_ai_runtime::backend_preference_name(); }

core::Result<bool> ServiceJobHost::auto_summary_permitted(const pipeline::ProcessingJob& job, const Value& memo) {
  return resolve_auto_summary_permission(w_, memo, job.request, s_.parts().device_auto_summarize);
}

core::Status ServiceSummaryHost::capability_gate(std::string_view model_id, std::string_view use) {
  // The gate's value is dropped; just its error matters to the caller.
  TRY(ask_ai_models::answer_model_capability_gate(model_id, use));
  return {};
}

// A second run of the stage (its retry) keeps the server the first one left running.
core::Result<std::shared_ptr<pipeline::SummaryServer>> ServiceSummaryHost::obtain_server(std::string_view model_id) {
  // All three conditions are needed: another model id or a dead server leads to a new start, and a
  // null handle must be caught before alive() is called.
  if (server_ && server_model_ == model_id && server_->alive()) return server_;
  server_.reset();  // a lost server's child goes before a new one starts
  // If this fails, `server_` stays null from the reset while `server_model_` keeps the old id; the
  // null test above stops the next call from reusing it. Without a job the start gets no cancel
  // flag.
  server_ = TRY(models_.obtain_server(model_id, job_ ? job_->cancel : nullptr));
  server_model_ = std::string(model_id);
  return server_;
}

core::Result<Value> ServiceSummaryHost::run_local_notes_model(const Value& settings, const std::string& prompt,
                                                              std::string_view progress_label, bool final_notes) {
  // Needs a job and an earlier successful obtain_server; otherwise it returns the could-not-start
  // error without making a call.
  if (!job_ || !server_) return core::fail(std::string(summary_generation::kLocalRuntimeCouldNotStart));
  NotesCall call;
  call.base_url = server_->base_address() + "/v1";
  // Of the settings only the template and the custom prompt are passed on; the text to summarise
  // travels separately as the source.
  call.options = Value{{"template", at(settings, "/template")}, {"custom_prompt", at(settings, "/custom_prompt")}};
  call.source = prompt;
  call.step_label = std::string(progress_label);
  // Intermediate calls leave the mind map out, so it is asked for once the final notes are made.
  call.include_mind_map = final_notes;
  return run_local_summary_model(w_, *job_, call, s_.clock());
}

core::Result<Value> ServiceSummaryHost::validate_notes_structure(const Value& notes, const std::set<uint64_t>& ids) {
  return processing::validate_notes_structure(notes, ids);
}

std::string ServiceSummaryHost::speaker_display_name(const std::optional<std::string>& assigned, std::string_view id,
                                                     std::string_view locale) {
  // The view points into `assigned`, which lives through the call. An absent name stays absent
  // instead of becoming an empty one, so the callee can tell the two apart.
  return speaker_identity::speaker_display_name(
      assigned ? std::optional<std::string_view>(*assigned) : std::nullopt, id, locale);
}

std::string ServiceSummaryHost::localize_speaker_labels(std::string_view text, std::string_view locale) {
  return speaker_identity::localize_speaker_placeholders(text, locale);
}

core::Status ServiceSummaryHost::mark_summary_waiting_model(pipeline::ProcessingJob& job, const Value& request) {
  return pipeline::mark_summary_waiting_model(jobs_.writer(), job, request, s_.clock());
}

void ServiceSummaryHost::emit_recording_result_ready(const Value& stored, const Value& memo) {
  const Value& summary_id = at(stored, "/document_id");
  // With a job the service sends the event for that job. Without one the same kind of event goes
  // straight to the event sink, and if there is no sink either, nothing is sent.
  if (job_) s_.emit_result_ready(*job_, memo, summary_id);
  else if (s_.parts().events) s_.parts().events("recording-result-ready", result_ready_payload(memo, summary_id));
}

void ServiceSummaryHost::send_notes_ready_notification(const pipeline::ProcessingJob& job, const Value&) {
  if (!s_.parts().notes_ready) return;
  const auto [attempted, shown] = s_.parts().notes_ready();
  // A notification that was not attempted leaves no log entry; one that was attempted is logged
  // along with whether `shown` holds a value.
  if (attempted) pipeline::log_result_notification(job, true, "native", shown.has_value());
}

std::shared_ptr<SummaryModels> running_server_models(
    std::function<core::Result<summary_generation::LocalModelEndpoint>()> endpoint) {
  return std::make_shared<RunningServerModels>(std::move(endpoint));
}

std::shared_ptr<SummaryModels> started_server_models(std::shared_ptr<ask_ai_runtime::ProgramStartHost> host) {
  // Passing a host lets the caller share it, with its registry of started servers; with null the
  // models get a host of their own.
  if (!host) host = std::make_shared<ask_ai_runtime::ProgramStartHost>();
  return std::make_shared<StartedServerModels>(std::move(host));
}

}  // namespace processing
