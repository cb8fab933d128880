/*
 * Carries a job from app construction to its final status. run_job builds the app and the ports,
 * and setup_job_run opens the workspace and starts the worker, which runs one of three kinds of
 * job. Set-up and worker share RunState: each leaves its failure text there and posts the exit to
 * the main thread, after which run_job joins the worker, picks the error to report and tears down.
 * run_install is a separate, shorter path without a workspace, whose work runs as an app task.
 */
#include "evaluation_run/job_run.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "app_context/context_services.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/diagnostics_commands.h"
#include "app_runtime/service_state.h"
#include "app_setup/model_ports.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/setup.h"
#include "app_setup/speaker_install.h"
#include "core/journal.h"
#include "core/time.h"
#include "diagnostic_bridge/diagnostic_bridge.h"
#include "evaluation/result_file.h"
#include "evaluation_run/case_run.h"
#include "evaluation_run/compatibility.h"
#include "evaluation_run/diagnostics_capture.h"
#include "evaluation_run/exit_records.h"
#include "evaluation_run/install_job.h"
#include "evaluation_run/live_replay_case.h"
#include "evaluation_run/live_replay_job.h"
#include "evaluation_run/readiness.h"
#include "evaluation_run/voice_fixture.h"
#include "local_ai_models/storage.h"
#include "media_core_binding/media_ops.h"
#include "local_ai_runtime/speech_runtime.h"
#include "local_ai_runtime_packages/install.h"
#include "model_catalog/install.h"
#include "model_catalog/speech_entry.h"
#include "model_catalog/speech_models.h"
#include "runtime_journal/journal.h"
#include "shell/headless/headless_shell.h"
#include "transcript_timing/validation_view.h"
#include "workspace/record_access.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"
#include "app_setup/router_wiring.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// worker and setup_job_run both ask for compatibility first, so a job with target compatibility
// and execution_mode live-replay is handled as a compatibility run.
bool compatibility_target(const Value& job) { return core::json::member_text(job, "target") == "compatibility"; }
bool live_replay(const Value& job) { return core::json::member_text(job, "execution_mode") == "live-replay"; }

// A step whose service this build does not have is journalled and skipped, as the normal start-up
// does.
void journal_skipped_evaluation_step(std::string_view name) {
  runtime_journal::record("evaluation", "skipped",
                          Value{{"step_id", app_setup::step_id(name)}, {"outcome", "skipped"}, {"reason_code", "pending"}});
}

// The SDK start's name in the journal when the run's ports have none.
constexpr std::string_view kStartEvaluationSdk = "diagnostic_bridge::start_evaluation_sdk";

// The process's diagnostic SDK, when the diagnostics bridge of this build has one.
DiagnosticPort diagnostic_port(const EvaluationPorts& ports) {
  DiagnosticPort port;
  if (ports.sdk_health)
    port.health = [&ports] {
      // An answer that is not an object is passed on as an inactive session, for which
      // flush_and_exit writes no extra record.
      Value h = ports.sdk_health();
      return h.is_object() ? h : Value{{"session_active", false}};
    };
  port.shutdown = ports.sdk_shutdown;
  return port;
}

// Used by set-up and by the worker. When the lock cannot be taken the text is dropped; run_job has
// a message of its own for that case.
void put_failure(RunState& state, std::string text) {
  if (auto guard = state.failure_mu.lock()) state.failure = std::move(text);
}

// Exit requests reach the main thread, where the exit callbacks run before the loop ends.
void request_exit(app::App& app, const EvaluationPorts& ports, RunState& state, int code) {
  // A single posted task fixes the order: ExitRequested, Exit, then quit. The references hold
  // because app, ports and state belong to run_job, which keeps them until after shell.run has
  // returned.
  app.shell.post_main([&app, &ports, &state, code] {
    const DiagnosticPort sdk = diagnostic_port(ports);
    on_job_run_event(RunEvent::ExitRequested, state.worker_complete, sdk);
    on_job_run_event(RunEvent::Exit, state.worker_complete, sdk);
    app.shell.quit(code);
  });
}

// The front end's two diagnostics commands, and the SDK's flush when this build's bridge has one.
DiagnosticsCapturePort diagnostics_capture_port(const EvaluationPorts& ports) {
  DiagnosticsCapturePort port;
  port.flush_sdk = ports.sdk_flush;
  port.preview = ports.diagnostics_preview;
  port.export_zip = ports.diagnostics_export;
  return port;
}

// The case runner's services: the workspace and the pipeline as the front end reaches them.
CaseServices case_services(app::App& app, const EvaluationPorts& ports, workspace::WorkspaceState& ws,
                           std::shared_ptr<pipeline::AiService> ai, const fs::path& run_dir) {
  // The callbacks refer to ws and ports but share ownership of ai and copy run_dir, so the result
  // is usable only while the managed workspace and the run's ports exist.
  CaseServices s{.import = {ws, ws.import_sessions(), &workspace::router::shell_events(app), app.clock}};
  s.submit = [&ports](std::string_view memo_id, std::string_view action, const Value& request, bool logged) {
    auto answer = ports.submit_processing(memo_id, action, request, logged);
    // Only a failed request that was submitted as logged is reported as blocked. The action
    // transcribe is reported as transcription, any other action as summary.
    if (!answer && logged && ports.feature_blocked)
      ports.feature_blocked(action == "transcribe" ? "transcription" : "summary", answer.error().message);
    return answer;
  };
  s.stop_processing = [&ports](std::string_view memo_id) { return ports.stop_processing(memo_id); };
  s.has_active_job = [ai] { return ai->has_active_job(); };
  s.memo_snapshot = [&ws](std::string_view memo_id) { return workspace::read_memo_snapshot(ws, memo_id); };
  s.timing_validation_view = [](Value& memo) { transcript_timing::timing_validation_view(memo); };
  s.capture_diagnostics = [&ports, run_dir](std::string_view label, const Value& memo, bool redact, bool scope) {
    return capture_task_diagnostics(diagnostics_capture_port(ports), run_dir, label, memo, redact, scope);
  };
  s.voice_enrollment = [&ports](std::string_view memo_id, const Value& memo) {
    // The route's five arguments are packed into one object because the enroll_speaker port takes
    // a single value. program_evaluation_ports unpacks the same five names, so a renamed key has
    // to change in both places.
    const SpeakerRoute route = [&ports](std::string_view id, std::string_view speaker, std::string_view action,
                                        std::string_view method, const Value& body) {
      return ports.enroll_speaker(
          Value{{"memo_id", id}, {"speaker", speaker}, {"action", action}, {"method", method}, {"body", body}});
    };
    return run_voice_enrollment_fixture(route, memo_id, memo);
  };
  s.clock = app.clock;
  return s;
}

}  // namespace

// Succeeds only for an installed runtime: a failed root or status lookup is passed on as it is,
// and a status that is not installed becomes the fixed kAsrRuntimeNotInstalled text.
core::Result<std::string> installed_speech_runtime_version() {
  const fs::path root = TRY(local_ai_models::model_storage_root());
  const auto status = TRY(local_ai_runtime_packages::installed_runtime(root, local_ai_runtime::RuntimeComponent::Asr));
  if (!status.installed) return core::fail(std::string(local_ai_runtime::kAsrRuntimeNotInstalled));
  return status.version;
}

namespace {

// Body of the worker thread. Each branch leaves its outcome in result, so every kind of job goes
// through the same tail: failure text, journal record, completion flag, processing shutdown, exit
// request. The exit is requested on success and failure alike, because the shell's loop ends
// through that posted quit and run_job joins only afterwards.
void worker(app::App& app, const EvaluationPorts& ports, const JobRun& run, RunState& state,
            std::shared_ptr<pipeline::AiService> ai) {
  core::Status result;
  if (compatibility_target(run.job)) {
    // This is the workspace setup_job_run handed to the app; failing to get it fails the job like
    // any other error.
    auto ws = workspace::router::managed_state(app);
    result = ws ? run_compatibility_probe((*ws)->writer(), run.run_dir) : core::Status(std::unexpected(ws.error()));
  } else if (live_replay(run.job)) {
    LiveReplayPort port;
    port.speech_model_entry = [](const std::string& model) { return model_catalog::speech_model_entry(model); };
    port.is_whisper_model = [](const std::string& model) { return model_catalog::is_whisper_model(model); };
    // The folder this check yields is dropped, since the port reports only whether the model
    // passed.
    port.verify_speech_model = [](const std::string& model) -> core::Status {
      TRY(model_catalog::verify_speech_model(model, [] { return core::Status(); }));
      return {};
    };
    port.runtime_version = [] { return installed_speech_runtime_version(); };
    LiveReplayCaseServices replay;
    // The environment is built anew at each call. The callback holds its own share of ai, and a
    // failed emit is ignored so that it cannot fail the case.
    replay.environment = [&app, ai] {
      auto env = recording::transcription::default_live_environment(ai->inference());
      env.emit = [&app](const std::string& event, const Value& payload) { (void)app.shell.emit(event, payload); };
      return env;
    };
    replay.extract_audio = [](const fs::path& input, const fs::path& output, int32_t rate) {
      return media_core::extract_audio_wav(input, output, rate, nullptr);
    };
    replay.clock = app.clock;
    // replay is copied into the callback, while run is referenced; run comes from run_job's caller
    // and outlives the joined worker.
    port.run_case = [replay, &run](size_t attempt, const Value& test_case, const Value& job, const Value& entry,
                                   const std::string& version, Value& record) {
      return run_live_replay_case(replay, run.run_dir, attempt, test_case, job, entry, version, record);
    };
    port.now_rfc3339 = [&app] { return core::now_rfc3339(*app.clock); };
    result = run_live_replay_job(port, run.run_dir, run.job);
  } else if (auto ws = workspace::router::managed_state(app); !ws) {
    result = std::unexpected(ws.error());
  } else {
    // port.run_case refers to services, which is local to this branch. That holds because
    // run_readiness_check is called and returns inside the same block.
    const CaseServices services = case_services(app, ports, **ws, ai, run.run_dir);
    ReadinessPort port;
    port.status = [ai] { return ai->status_json(); };
    port.has_active_job = [ai] { return ai->has_active_job(); };
    port.run_case = [&services, &run](const Value& test_case, const Value& job, Value& attempt) {
      return run_case(services, run.run_dir, test_case, job, attempt);
    };
    port.now_rfc3339 = [&app] { return core::now_rfc3339(*app.clock); };
    port.clock = app.clock;
    result = run_readiness_check(port, run.run_dir, run.job);
  }
  if (!result) {
    // The slot is filled before the file is tried, so run_job can report the error even when the
    // run folder cannot be written.
    put_failure(state, result.error().message);
    (void)write_json_file(run.run_dir / "native-failure.json", Value{{"error", result.error().message}});
  }
  runtime_journal::record("evaluation", "evaluation_loop_returned",
                          Value{{"kind", "job"},
                                {"worker_complete", nullptr},
                                {"outcome", result ? "completed" : "failed"},
                                {"reason_code", "evaluation_loop_returned"},
                                {"coverage", "evaluation_loop_returned_thread_exit_unobserved"}});
  // Set before the exit is posted, because on_job_run_event reads it on the main thread to decide
  // whether it may claim that the loop returned. A failed set-up starts no worker, so its exit
  // records make no such claim.
  state.worker_complete.store(true);
  if (ports.shutdown_processing) ports.shutdown_processing();
  request_exit(app, ports, state, result ? 0 : 1);
}

// The set-up's own failures go to the failure slot, the failure file and the journal; the shell
// is then asked to end with 1.
void fail_setup(app::App& app, const EvaluationPorts& ports, const JobRun& run, RunState& state,
                const std::string& text) {
  // The slot gets the prefixed text and the file the bare one with its stage. For a text "x",
  // run_job reports "Evaluation setup failed: x" while the file holds error "x" and stage "setup".
  put_failure(state, "Evaluation setup failed: " + text);
  (void)write_json_file(run.run_dir / "native-failure.json", Value{{"error", text}, {"stage", "setup"}});
  record_setup_failure_exit(diagnostic_port(ports));
  request_exit(app, ports, state, 1);
}

// Returns success even when set-up fails. The failure travels through fail_setup, whose posted
// exit ends the loop with 1, so a failed set-up leaves through the same exit events as a finished
// job.
core::Status setup_job_run(app::App& app, const EvaluationPorts& ports, const JobRun& run, RunState& state,
                           std::optional<std::thread>& worker_thread) {
  const bool compatibility = compatibility_target(run.job);
  // A model root that already resolves is kept; only when there is none does the run's data folder
  // take its place.
  if (!local_ai_models::model_storage_root()) local_ai_models::set_model_storage_root(run.data_dir);
  // Model stores follow the run too, so nothing reads or writes the user's own data folder.
  local_ai_models::set_data_root(run.data_dir);
  // The journal is initialized ahead of the steps that can fail, since skipped steps and set-up
  // failures are recorded in it.
  runtime_journal::initialize(run.data_dir, "evaluation");
  runtime_journal::install_panic_hook();
  runtime_journal::record_launch_initialized("evaluation");

  // The lambda gives the early returns one place to land: a failing TRY leaves only the lambda,
  // and the check after it sends each error through fail_setup.
  auto setup = [&]() -> core::Result<std::shared_ptr<pipeline::AiService>> {
    // A compatibility run starts no SDK here and, further down, saves no preferences and begins no
    // model check. The probe thus reads a database into which this function has written no
    // preferences record.
    if (!compatibility) {
      if (ports.start_evaluation_sdk) TRY(ports.start_evaluation_sdk(run.data_dir));
      else journal_skipped_evaluation_step(kStartEvaluationSdk);
    }
    auto opened = workspace::Workspace::open(run.data_dir);
    if (!opened) return core::fail(opened.error().message());
    auto ws = workspace::router::manage_workspace(app, std::move(*opened));
    auto ai = pipeline::install_processing_service(app);
    (void)processing::install(app, ai);
    if (!compatibility) {
      {
        // The lock lives only in this inner block, so it is released before the model check below
        // begins.
        auto locked = workspace_database::lock_writer(ws->writer());
        if (locked.poisoned) return core::fail("Evaluation DB lock poisoned");
        TRY(workspace_database::save_record(locked.guard.connection(), "preferences", job_preferences(run.job)));
      }
      // Live replay begins no model check here; its port carries a speech model verification of
      // its own.
      if (!live_replay(run.job)) {
        if (ports.begin_model_check) TRY(ports.begin_model_check());
        else journal_skipped_evaluation_step("AiService::begin_model_check");
      }
    }
    return ai;
  }();
  if (!setup) {
    fail_setup(app, ports, run, state, setup.error().message);
    return {};
  }
  // The closure takes its own share of ai, so the service lives at least as long as the worker's
  // body. Everything else is referenced and stays valid because run_job joins the thread before it
  // tears anything down.
  std::function<void()> body = [&app, &ports, &run, &state, ai = *setup] { worker(app, ports, run, state, ai); };
  try {
    // std::thread throws system_error when no thread can be created. worker_thread then stays
    // empty, and run_job skips the join.
    worker_thread.emplace(run.start_thread ? run.start_thread(std::move(body)) : std::thread(std::move(body)));
  } catch (const std::system_error& e) {
    // Nothing would ever ask the shell to end: the run fails as a set-up failure does.
    fail_setup(app, ports, run, state, std::string("Evaluation worker could not start: ") + e.what());
  }
  return {};
}

}  // namespace

// Binds each port to the program's real service. Most of the callbacks refer to app, so none of
// those may be called after it is destroyed; run_job makes its last use of the ports in
// flush_and_exit, just before app.reset().
EvaluationPorts program_evaluation_ports(app::App& app) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  EvaluationPorts ports;
  ports.start_evaluation_sdk = [&app](const fs::path& data_dir) {
    return diagnostic_bridge::start_evaluation_sdk(data_dir, app.clock);
  };
  ports.sdk_health = [] { return diagnostic_bridge::sdk_health(); };
  // The cast truncates to whole milliseconds: the exit bound of 2 s arrives as 2000, but a limit
  // under 1 ms would become 0.
  ports.sdk_shutdown = [](std::chrono::nanoseconds deadline) {
    diagnostic_bridge::shutdown_application_sdk(duration_cast<milliseconds>(deadline));
  };
  ports.sdk_flush = [](std::chrono::nanoseconds limit) {
    return diagnostic_bridge::flush_application_sdk(duration_cast<milliseconds>(limit));
  };
  ports.begin_model_check = [&app] { return processing::begin_model_check(app); };
  ports.shutdown_processing = [&app] { processing::shutdown_ai_service(app); };
  ports.diagnostics_preview = [&app](const Value& options) { return app::diagnostics_preview(app, options); };
  ports.diagnostics_export = [&app](const Value& options, const std::string& path) {
    return app::diagnostics_export(app, options, path);
  };
  ports.submit_processing = [&app](std::string_view memo_id, std::string_view action, const Value& body,
                                   bool interactive) {
    return processing::submit_processing_request(app, memo_id, action, body, interactive);
  };
  // The recovery's own value is dropped and only its error passed on, which is why the return type
  // is spelled out.
  ports.stop_processing = [&app](std::string_view memo_id) -> core::Status {
    TRY(processing::recover_interrupted_processing(app, memo_id, false));
    return {};
  };
  ports.feature_blocked = [](std::string_view feature, std::string_view error) {
    analytics::record_feature_blocked(feature, error);
  };
  ports.enroll_speaker = [&app](const Value& request) {
    // These names mirror the object built in case_services.
    return app_setup::enroll_speaker(app, core::json::member_text(request, "memo_id"),
                                     core::json::member_text(request, "speaker"),
                                     core::json::member_text(request, "action"),
                                     core::json::member_text(request, "method"), core::json::member(request, "body"));
  };
  return ports;
}

// The record setup_job_run saves before the worker starts. Live replay gets a fixed batch model
// whatever the job names; other jobs get the job's own model. Both automatic steps are off, so
// these settings start no processing beside the requests the run itself submits.
Value job_preferences(const Value& job) {
  return Value{{"id", "preferences"},
               {"batch_model", live_replay(job) ? Value("large-v3-turbo-q5_0") : core::json::member(job, "model")},
               {"auto_transcribe", false},
               {"auto_summarize", false},
               {"transcription_language", core::json::member(job, "language")}};
}

// state and worker_thread are declared ahead of the shell and the app because set-up, the worker
// and the posted exit all refer to them. The call blocks until the shell has ended and the worker,
// if one was started, is joined.
core::Status run_job(const JobRun& run) {
  RunState state;
  std::optional<std::thread> worker_thread;
  shell::HeadlessShell shell;
  auto app = std::make_unique<app::App>(shell, run.data_dir);
  app::register_built_services(*app);
  app_context::install_context_services(*app);
  const EvaluationPorts ports = run.ports ? run.ports(*app) : program_evaluation_ports(*app);
  auto code = shell.run({}, [&]() -> core::Status { return setup_job_run(*app, ports, run, state, worker_thread); });
  // The worker asked for the exit as its last step, so this returns at once.
  if (worker_thread) worker_thread->join();

  // The most specific cause wins: a shell error, then an unusable lock, then the recorded text,
  // and the bare status last. A worker that failed with "x" and asked for exit 1 is thus reported
  // as "x", not as status 1. guard stays in scope through the later else branches, so
  // state.failure is read under the lock.
  std::optional<std::string> failure;
  if (!code) {
    failure = code.error().message;
  } else if (auto guard = state.failure_mu.lock(); !guard) {
    failure = "Evaluation failure lock poisoned";
  } else if (state.failure) {
    failure = state.failure;
  } else if (*code != 0) {
    failure = fmt::format("Evaluation runtime exited with status {}", *code);
  }
  (void)flush_and_exit(diagnostic_port(ports));
  // The app goes only after the last flush, because the SDK callbacks used there come from ports
  // that may refer to it.
  app.reset();
  if (failure) return core::fail(*failure);
  return {};
}

// A failed model is not an error of this function: the shell ends with 1 and the Result holds that
// 1. An error comes back only when shell.run itself returns one.
core::Result<int> run_install(const InstallRun& run) {
  shell::HeadlessShell shell;
  auto app = std::make_unique<app::App>(shell, run.resource_root);
  app::register_built_services(*app);
  app_context::install_context_services(*app);
  // Later evaluation runs read their models from here.
  local_ai_models::set_model_storage_root(run.resource_root);
  local_ai_models::set_evaluation_install();
  runtime_journal::initialize(run.resource_root, "evaluation_install");
  runtime_journal::install_panic_hook();
  runtime_journal::record_launch_initialized("evaluation");
  app::App& a = *app;
  auto code = shell.run({}, [&a, &run]() -> core::Status {
    // The installation runs as a task so that this callback can return and the shell's loop can
    // take the exit posted at the end.
    a.tasks.spawn([&a, &run] {
      InstallPort port;
      port.install = [&a](const std::string& model) { return model_catalog::install_model(*app_setup::model_ports(a), model, false); };
      port.verify = [](const std::string& model) {
        return model_catalog::verify_speech_model(model, [] { return core::Status(); });
      };
      port.catalog_entry = [](const std::string& model) { return model_catalog::speech_model_entry(model); };
      port.sha256 = [](const fs::path& file) {
        return local_ai_models::sha256_file(file, [] { return core::Status(); });
      };
      port.clock = a.clock;
      const int exit_code = run_install_job(port, run.models, run.run_dir);
      // exit_code is copied, since the task's locals may be gone by the time the main thread runs
      // this. The two events precede quit in the same order as for a job run.
      a.shell.post_main([&a, exit_code] {
        on_install_run_event(RunEvent::ExitRequested);
        on_install_run_event(RunEvent::Exit);
        a.shell.quit(exit_code);
      });
    });
    return {};
  });
  // The tasks are shut down while the App they refer to still exists.
  app->tasks.shutdown();
  app.reset();
  return code;
}

}  // namespace evaluation
