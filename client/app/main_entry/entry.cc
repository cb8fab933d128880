#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/built_services.h"
#include "main_entry/entry.h"

#include <cstdio>
#include <future>
#include <unistd.h>

#include <fmt/format.h>

#include "app_runtime/native_text.h"
#include "app_runtime/quit_services.h"
#include "app_runtime/service_state.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/setup.h"
#include "app_setup/startup_flags.h"
#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "commands/dispatch.h"
#include "diagnostic_startup/quit_decision.h"
#include "core/journal.h"
#include "diagnostic_bridge/sdk_start.h"
#include "external_recorder/quit_coordinator.h"
#include "core/detached.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/stack_thread.h"
#include "main_entry/activation.h"
#include "main_entry/backend_start.h"
#include "main_entry/evaluation_launch.h"
#include "main_entry/instance_lock.h"
#include "main_entry/startup_failure.h"
#include "recording/device_query.h"
#include "speaker_process/worker_main.h"
#include "native_texts/builtin_tables.h"
#include "runtime_journal/journal.h"
#include "startup_window/startup_window.h"
#include "runtime_config.h"
#include "crash_metadata/os_crashes.h"
#include "updates/helper_files.h"
#include "titlebar/titlebar.h"
#include "window_events/window_events.h"

namespace main_entry {

namespace {

using app::Json;

// Every wait of the exit for a journal's last words, the diagnostic SDK's and the runtime's.
constexpr std::chrono::seconds kJournalFlushBound{2};
// How long the end waits for threads of their own that may still reach the application.
constexpr std::chrono::seconds kDetachedBound{1};
// What the end keeps for a thread or coordinator that may still reach it: reachable from here,
// never freed.
app::App* g_kept_app = nullptr;
std::shared_ptr<shell::Shell>* g_kept_shell = nullptr;

void print_err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

void startup_attempt(const EntryOptions& options, const std::filesystem::path& data_dir, std::string_view event,
                     const Json& fields) {
  runtime_journal::record("app", event, fields);
  if (!options.workers.record_startup_attempt(data_dir, event, fields))
    print_err(fmt::format("[app] {}: startup attempt persistence unavailable", event));
}

}  // namespace

WorkerModes::WorkerModes()
    : run_speaker_worker([](const std::vector<std::string>& args) {
        return speaker_process::run_worker_main(args, speaker_process::builtin_engine());
      }),
      run_evaluation([](const std::vector<std::string>& args) { return run_evaluation_mode(args); }),
      update_install_in_progress([](const std::filesystem::path& data_dir) -> core::Result<bool> {
        return updates::update_helper_busy(data_dir);
      }),
      record_startup_attempt([](const std::filesystem::path& data_dir, std::string_view event, const Json& fields) {
        return runtime_journal::record_startup_attempt(data_dir, event, fields);
      }) {}

int run_main(const std::vector<std::string>& args, EntryOptions options) {
  const bool evaluation = args.size() >= 2 && (args[1] == "--evaluation-job" || args[1] == "--evaluation-install");
  const bool worker = args.size() >= 2 && (args[1] == "--query-audio-devices" || args[1] == "--speaker-inference-worker" ||
                                           args[1] == "--query-system-audio-permission");
  if ((worker || evaluation) && options.release_quit_signals) options.release_quit_signals();

  // 1. Worker modes, on the raw first argument.
  if (args.size() >= 2) {
    if (args[1] == "--query-audio-devices") return recording::device_query_child_main();
    if (args[1] == "--speaker-inference-worker")
      return options.workers.run_speaker_worker(std::vector<std::string>(args.begin() + 2, args.end())) ? 0 : 1;
    if (args[1] == "--query-system-audio-permission") return recording::system_audio_permission_child_main();
  }

  // Termination signals are caught from here on, so that one in the first moments of a start is a
  // quit request rather than the end of the process.
  if (!evaluation && options.watch_quit_signals) options.watch_quit_signals();

  // 2. The application context, on its own thread with an 8 MiB stack.
  auto context = core::run_on_stack<std::shared_ptr<const app_context::ApplicationContext>>(8u << 20, [] {
    return std::make_shared<const app_context::ApplicationContext>(
        app_context::build_application_context(app_context::builtin_asset_handle()));
  }, "unable to create thread with 8MiB stack");
  if (!context) {
    if (evaluation) {
      print_err(context.error().message);
      return 1;
    }
    return report_startup_failure(options.make_shell, context.error().message);
  }
  if (!*context) {
    static constexpr const char* kPanicText = "the generated application context panicked during creation";
    if (evaluation) print_err(kPanicText);
    else (void)report_startup_failure(options.make_shell, kPanicText);
    return 101;
  }
  const std::shared_ptr<const app_context::ApplicationContext> ctx = std::move(**context);
  const auto windows = app_context::initial_window_configs(*ctx);

  // 3. Evaluation modes.
  if (evaluation) {
    const bool job = args[1] == "--evaluation-job";
    if (args.size() != 3) {
      print_err(job ? "Usage: vesperlyn_app --evaluation-job <job.json>"
                    : "Usage: vesperlyn_app --evaluation-install <install-job.json>");
      return 2;
    }
    auto r = options.workers.run_evaluation(args);
    if (r) return *r;
    print_err((job ? "Evaluation failed: " : "Evaluation installation failed: ") + r.error().message);
    return 1;
  }

  // 4. Application data directory.
  auto data_dir_r = core::paths::app_data_dir();
  if (!data_dir_r) return report_startup_failure(options.make_shell, "Vesperlyn application data directory is unavailable");
  const auto data_dir = *data_dir_r;

  // 5. An update being installed: step aside at once.
  if (auto installing = options.workers.update_install_in_progress(data_dir); installing && *installing) return 0;

  // 6. to 8. The instance lock.
  auto lock = acquire_instance_lock(data_dir, *options.clock);
  if (lock.outcome == LockAttempt::Outcome::Held) {
    startup_attempt(options, data_dir, "startup_already_running",
                    Json{{"outcome", "skipped"}, {"reason_code", "instance_lock_held"}});
    auto socket = activation_socket_path(data_dir, core::paths::runtime_dir());
    if (socket) (void)request_activation(*socket);
    return 0;
  }
  if (lock.outcome == LockAttempt::Outcome::Failed) {
    Json fields{{"outcome", "failed"}, {"reason_code", "instance_lock_io"}};
    if (lock.system_error != 0) fields["system_error_code"] = lock.system_error;
    startup_attempt(options, data_dir, "startup_instance_lock_failed", fields);
    return report_startup_failure(options.make_shell, "Vesperlyn could not acquire the instance lock: " + lock.message);
  }

  // A replacement killed before its rename leaves its temporary file. Holding the lock, with no
  // writer of ours running yet, every one in the folders written beside the lock is a dead one's.
  for (const char* folder : {"", "recording", "updates"})
    (void)core::fs::sweep_interrupted_writes(data_dir / folder, {.min_age = std::chrono::seconds(0)});

  // 9. Backend runtime: the signed snapshot is resolved before the shell is built; its telemetry
  // switch goes to the runtime and to the hand-off.
  auto runtime = calbrest_desktop_runtime::RuntimeConfig::from_quarrix_client_json(
      native_texts::builtin_backend_client_config_text(), "0.2.1", {core::paths::kBundleIdentifier});
  if (!runtime) return report_startup_failure(options.make_shell, "Quarrix client configuration is invalid");
  runtime->environment = "prod";
  // An earlier version kept the runtime's files in the program's folder: they move, once, under
  // the instance lock; the program's crash capture and crash scans use the runtime's spool.
  runtime->data_dir = calbrest_desktop_runtime::adopt_earlier_runtime_files(data_dir, runtime->data_dir);
  crash_metadata::use_crash_spool(runtime->data_dir / "crashes");
  auto quarrix_state = std::make_shared<app::QuarrixRuntimeState>();
  app_setup::StartupHandoff handoff;
  if (options.snapshot_request) {
    const auto resolution = start_backend_runtime(*runtime, options.snapshot_request(*runtime), *quarrix_state);
    handoff.config_revision = resolution.revision;
    handoff.config_source = resolution.source;
    handoff.config_reason_code = resolution.reason_code;
    handoff.telemetry_enabled = resolution.telemetry_enabled;
  } else {
    // The entry's own tests: no backend is asked and no runtime installed.
    handoff.config_source = "defaults";
    handoff.config_reason_code = "remote_unavailable";
  }
  handoff.data_dir = data_dir;
  handoff.instance_lock = std::move(lock.file);

  // 10. The window shell.
  std::shared_ptr<shell::Shell> shell = options.make_shell ? options.make_shell() : nullptr;
  if (!shell) {
    print_err(kNeedsDisplayText);
    return 1;
  }
  auto app = std::make_unique<app::App>(*shell, data_dir);
  app->clock = options.clock;
  app->state.manage(quarrix_state);
  app::register_built_services(*app);
  shell->set_webview_terminated_handler(
      [a = app.get()](shell::Window& w) { window_events::handle_webview_process_terminated(*a, w); });
  shell->set_command_handler([a = app.get()](shell::CommandRequest r) { return commands::dispatch_command(*a, std::move(r)); });
  app->window_event_handler = [a = app.get()](shell::Window& w, shell::WindowEvent& e) {
    window_events::handle_window_event(*a, w, e);
  };
  shell->set_window_event_handler(app->window_event_handler);
  // A termination signal is a quit request like any other: the coordination decides.
  shell->set_quit_request_handler([a = app.get()] { app::request_app_quit(*a, app::QuitSource::System); });
  app_context::install_schemes(*app, *ctx);
  app_context::install_context_services(*app);
  if (options.configure) options.configure(*app);

  std::unique_ptr<ActivationServer> activation;
  if (auto socket = activation_socket_path(data_dir, core::paths::runtime_dir())) {
    auto server = ActivationServer::start(
        *socket, [s = shell.get(), a = app.get()] { s->post_main([a] { window_events::handle_reopen(*a); }); });
    if (server) activation = std::move(*server);
  }

  // 11. and 12. The event loop; setup runs when it is ready.
  app_setup::SetupOptions setup_options;
  setup_options.socket_base = options.socket_base;
  if (options.setup_steps) setup_options.steps = options.setup_steps(*app);
  auto handoff_box = std::make_shared<app_setup::StartupHandoff>(std::move(handoff));
  std::optional<std::string> setup_failure;
  auto code = shell->run(windows, [&]() -> core::Status {
    if (options.windows_made) options.windows_made();
    auto setup = app_setup::setup_application(*app, std::move(*handoff_box), setup_options);
    if (setup) return {};
    // The loop keeps running for the dialog; start-up counts as blocked, so nothing shows the main
    // window or reloads a page behind it.
    setup_failure = "Vesperlyn could not start: " + setup.error().message;
    print_err(*setup_failure);
    app_setup::set_database_open_blocked();
    show_startup_failure(*shell, *setup_failure);
    return {};
  });

  // The loop has ended: the system's quit requests no longer reach the application, and no quit
  // coordinator may still be reaching it when it goes.
  app_setup::release_recorder_quit_handler(*app);
  const bool coordinators_done = external_recorder::wait_for_quit_coordinators(std::chrono::seconds(2), *options.clock);
  if (setup_failure || app_setup::database_open_blocked()) {
    // Nothing was started that needs winding down: the journals' last words, bounded. The SDK's
    // session is flushed, not ended, so the next start finds it as the aborted run left it.
    if (auto sdk = diagnostic_bridge::application_sdk().get()) (void)sdk->flush(kJournalFlushBound);
    (void)runtime_journal::flush_within(kJournalFlushBound);
  } else {
    app::stop_resource_health(*app);
    runtime_journal::record("app", "exit_cleanup",
                            runtime_journal::exit_cleanup_fields("shutdown_components_requested",
                                                                 "cleanup_completion_unknown"));
    const char* stage = app::run_exit_cleanup(*app);
    titlebar::remove_observers();
    runtime_journal::record(
        "app", "exit_cleanup",
        runtime_journal::exit_cleanup_fields(stage, "recorder_finalizer_and_native_worker_completion_unobserved"));
    // The diagnostic SDK's last events reach its session before the process goes (bounded).
    diagnostic_bridge::application_sdk().shutdown(kJournalFlushBound);
    // The next start reads main_exit_observed as a normal quit; both flushes are bounded.
    (void)startup_window::record_exit_observed(
        [](std::chrono::milliseconds bound) { return runtime_journal::flush_within(bound); });
  }
  if (activation) activation->stop();
  app_context::stop_media_stream(*app);
  app->tasks.shutdown();
  const bool restart = app->after_loop == app::AfterLoop::Restart;
  // A thread of its own that still runs (a tray or shortcut command, a recording's late finish)
  // gets a moment to end.
  const bool detached_done = core::wait_detached_idle(kDetachedBound, *options.clock);
  // A coordinator still waiting on an answer that can no longer come, or such a thread, keeps the
  // application and the shell it reaches: the process ends without freeing them.
  if (coordinators_done && detached_done) app.reset();
  else g_kept_app = app.release();
  if (!detached_done) g_kept_shell = new std::shared_ptr<shell::Shell>(shell);
  shell.reset();
  if (setup_failure) return 1;
  if (!code) return report_startup_failure(options.make_shell, "Vesperlyn could not start: " + code.error().message);
  if (restart) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    print_err("Vesperlyn could not restart: " + core::os_error_text(errno));
    return 1;
  }
  return *code;
}

}  // namespace main_entry
