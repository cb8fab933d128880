#include "app_setup/recorder_service.h"

#include <system_error>

#include "app_runtime/app.h"
#include "app_runtime/service_state.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/firmware_upgrade_services.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_windows.h"
#include "app_setup/translation_install.h"
#include "cloud_ai/selections.h"
#include "cloud_speech/authorize.h"
#include "core/detached.h"
#include "core/clock_wait.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/uuid.h"
#include "input_activity/input_activity.h"
#include "locale/locale_state.h"
#include "model_catalog/speech_models.h"
#include "pipeline/ai_service.h"
#include "local_ai_models/whisper_models.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "recording/device_query.h"
#include "recording/integrity/integrity.h"
#include "recording/settings.h"
#include "recording/shortcuts.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/recording_windows.h"
#include "recording_windows/tray.h"
#include "shell/shell.h"
#include "workspace/workspace_state.h"

namespace recording {

namespace fs = std::filesystem;

void DeviceQueryHold::open() {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Held) state_ = State::Open;
  }
  cv_.notify_all();
}

void DeviceQueryHold::close() {
  {
    std::lock_guard lock(mu_);
    state_ = State::Closed;
  }
  cv_.notify_all();
}

bool DeviceQueryHold::wait(const core::Clock& clock, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  (void)core::wait_until_on(cv_, lock, clock, core::deadline_after(clock, limit),
                            [this] { return state_ != State::Held; });
  return state_ != State::Closed;
}

RecorderHost::RecorderHost(std::shared_ptr<RecorderFront> front, std::shared_ptr<workspace::WorkspaceState> workspace,
                           std::unique_ptr<RecorderWorker> worker, std::thread first_run,
                           std::shared_ptr<DeviceQueryHold> hold)
    : front_(std::move(front)),
      workspace_(std::move(workspace)),
      worker_(std::move(worker)),
      first_run_(std::move(first_run)),
      hold_(std::move(hold)) {
  try {
    thread_ = std::thread([w = worker_.get()] { w->run(); });
  } catch (...) {
    if (hold_) hold_->close();
    if (first_run_.joinable()) first_run_.join();
    throw;
  }
}

void RecorderHost::release_hold() {
  if (hold_) hold_->open();
}

RecorderHost::~RecorderHost() {
  if (hold_) hold_->close();
  front_->commands.close();
  if (thread_.joinable()) thread_.join();
  if (first_run_.joinable()) first_run_.join();
}

namespace {

// The stored preferences; nothing when the file is missing, unreadable or does not parse.
std::optional<RecordingPreferences> load_preferences(const fs::path& folder) {
  const fs::path file = folder / "preferences.json";
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    if (auto text = core::fs::read_owned_file_or_set_aside(file, "recording-preferences", 1 << 20, core::fs::kOwnedReadableByOthers))
      if (auto prefs = RecordingPreferences::from_json(*text)) return std::move(*prefs);
  }
  return std::nullopt;
}

std::shared_ptr<RecorderFront> front_of(app::App& app) {
  auto recorder = app.state.get<Recorder>();
  return recorder ? std::shared_ptr<RecorderFront>(recorder, &recorder->front()) : nullptr;
}

// The recorder's global shortcuts over the window shell.
GlobalShortcuts shell_shortcuts(shell::Shell& shell) {
  return {.add = [&shell](const std::string& accelerator, std::function<void(bool pressed)> handler) {
            return shell.register_shortcut(accelerator, std::move(handler));
          },
          .remove_all = [&shell] { return shell.unregister_all_shortcuts(); }};
}

// A press becomes the recorder's action on a thread of its own, so the shortcut handler never
// waits for the worker.
ShortcutSink press_handler(app::App& app) {
  return [&app](const core::Accelerator& pressed) {
    auto recorder = app.state.get<Recorder>();
    if (!recorder) return;
    std::optional<std::string> action = recorder->shortcut_action(pressed);
    if (!action) return;
    // The recorder found now is the one the press is for; the thread holds it, not the application.
    (void)core::start_detached("vesperlyn-shortcut", [recorder, action = *action] {
      (void)recorder->send_command(action, Value{{"kind", "flag"}});
    });
  };
}

}  // namespace

LiveServices program_live_services(app::App& app) {
  LiveServices live;
  live.batch_model = []() -> core::Result<std::string> { return model_catalog::select_batch_model(); };
  live.unavailable_reason = [](std::string_view model) -> std::optional<std::string> {
    // Presence at the expected size only: the start never hashes the model.
    if (!local_ai_models::whisper_model_installed(model)) return std::string("live_model_unavailable");
    local_ai_runtime::ProgramSpeechRuntimeHost host;
    auto executable = host.runtime_executable();
    if (!executable || !*executable) return std::string("live_runtime_unavailable");
    return std::nullopt;
  };
  // A returned record selects cloud live transcription; null keeps the local route.
  live.authorize_cloud = [&app](const Value& request) -> core::Result<Value> {
    auto managed = app.state.get<app::Workspace>();
    if (!managed || !managed->service) return core::fail("Workspace is unavailable");
    auto record = TRY(cloud_asr::authorize_live_session(managed->service->writer(), request, locale::current_locale()));
    return record ? std::move(*record) : Value(nullptr);
  };
  // The workspace-wide live selection: a live session belongs to no saved recording yet. The
  // recorder holds the writer already.
  live.cloud_live_connection = [](storage::Connection& writer) -> core::Result<bool> {
    auto destination = TRY(cloud_ai::resolve_audio_connection(writer, "", "transcription_live", std::nullopt));
    return destination.has_value();
  };
  live.start = [&app](transcription::LiveStartOptions options) {
    return transcription::start_live_transcription(program_live_environment(app), std::move(options));
  };
  return live;
}

transcription::LiveEnvironment program_live_environment(app::App& app) {
  // Live work takes its turns on the processing service's queue, ahead of the background work
  // waiting there; the service is set up before any recording can start.
  auto service = app.state.get<pipeline::AiService>();
  auto env =
      transcription::default_live_environment(service ? service->inference() : inference_queue::InferenceQueue::create());
  env.emit = [&app](const std::string& event, const transcription::Json& payload) { (void)app.shell.emit(event, payload); };
  env.clock = app.clock ? app.clock : &core::real_clock();
  if (auto managed = app.state.get<app::Workspace>(); managed && managed->service)
    env.cloud_writer = std::shared_ptr<workspace_database::WorkspaceWriter>(managed->service, &managed->service->writer());
  // A session that needs the local models interrupts the running processing job, which is
  // taken up again once the session ends.
  env.pause_active_job = [&app] {
    if (auto ai = app.state.get<pipeline::AiService>()) ai->pause_active_job();
  };
  return env;
}

namespace {

// The settings' services in the program: the shell's main thread and login item, the capture
// library's permission request. Shortcut registration and the translation warm-up are set apart.
SettingsPlatform default_settings_platform(shell::Shell& shell) {
  SettingsPlatform platform;
  platform.post_ui = [&shell](std::function<void()> task) {
    shell.post_main(std::move(task));
    return true;
  };
  platform.set_login_item = [&shell](bool enabled) { return shell.set_autostart(enabled); };
  platform.request_permission = [](std::string_view kind, bool open_settings) {
    return request_audio_permission(kind, open_settings);
  };
  return platform;
}

}  // namespace

core::Status create_service(app::App& app, const ServiceOptions& options) {
  auto managed = app.state.get<app::Workspace>();
  if (!managed || !managed->service) return core::fail("Workspace is unavailable");
  std::shared_ptr<workspace::WorkspaceState> ws = managed->service;
  const fs::path root = ws->data_dir();
  const fs::path folder = root / "recording";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));

  auto front = std::make_shared<RecorderFront>();
  front->recent_recordings = recent_recordings_of(ws);
  WorkerDeps deps;
  deps.workspace = &ws->database();
  deps.workspace_dir = root;
  deps.recording_dir = folder;
  // The recorder cannot record without its integrity records: the application does not start.
  auto integrity_connection = integrity::open_connection(root);
  if (!integrity_connection) return std::unexpected(integrity_connection.error());
  deps.integrity.emplace(std::move(*integrity_connection));
  deps.clock = app.clock;
  deps.front = front;
  // Each device query, the first run's and the worker's, as a child once the hold lets it start.
  auto query_devices = [hold = options.hold, clock = app.clock](const std::string& op,
                                                                 const std::optional<std::string>& session,
                                                                 bool verbose) -> core::Result<Value> {
    if (hold && !hold->wait(clock ? *clock : core::real_clock())) return core::fail(kDeviceQueryFailed);
    return query_devices_in_child(op, session, verbose);
  };
  deps.query_devices = query_devices;
  deps.preferences_file_missing = !fs::is_regular_file(folder / "preferences.json", ec);
  std::optional<RecordingPreferences> stored = load_preferences(folder);
  // Until the first run's query answers, the preferences are those of a failed query; the worker and
  // "status" wait for the answer, so nobody acts on them.
  deps.preferences = stored ? std::move(*stored) : first_run_preferences(core::fail(kDeviceQueryFailed));
  // Live translation kept on from an earlier run is ready by the first recording.
  if (deps.preferences.live_translation) (void)app_setup::start_translation_warmup(app);
  {
    auto guard = front->snapshot_mu.lock();
    front->snapshot.preferences = deps.preferences;
    front->snapshot.playback_output_status = "idle";
  }
  // First run: record system audio only where the machine can. The query child runs beside the rest
  // of the start, off the way to the first painted window.
  std::thread first_run_thread;
  if (!stored) {
    auto latch = std::make_shared<FirstRunPreferences>(app.clock);
    front->first_run = latch;
    deps.first_run = latch;
    try {
      first_run_thread = start_first_run_query(
          latch, [query_devices] { return query_devices(core::new_uuid_v4(), std::nullopt, true); },
          [front](const RecordingPreferences& prefs) {
            auto guard = front->snapshot_mu.lock();
            if (guard) front->snapshot.preferences = prefs;
          });
    } catch (const std::system_error& e) {
      return core::fail(e.what());
    }
  }
  deps.show_main_window = [&app](const Value& body) -> core::Status {
    app.shell.post_main([&app, body] { show_main_window(app, body); });
    return {};
  };
  deps.settings = default_settings_platform(app.shell);
  deps.settings.start_translation_warmup = [&app] {
    (void)app_setup::start_translation_warmup(app);
  };
  deps.settings.clock = app.clock;
  deps.settings.register_shortcuts = [&app](const RecordingPreferences& prefs) {
    return register_global_shortcuts(shell_shortcuts(app.shell), prefs, press_handler(app));
  };
  // A refused shortcut pair does not stop the start; the recording works without shortcuts.
  (void)register_global_shortcuts(shell_shortcuts(app.shell), deps.preferences, press_handler(app));
  deps.emit = [&app](std::string_view event, const Value& payload) { return app.shell.emit(std::string(event), payload); };
  deps.hide_recorder_window = [&app] { return hide_recorder_window(app); };
  deps.batch_asr_readiness = [&app] { return processing::batch_asr_readiness(app); };
  deps.notify_saved = [&app] { notify_recording_saved(app); };
  deps.live = options.live ? *options.live : program_live_services(app);
  deps.meeting_context = [&app](const std::string& mode, const std::vector<std::string>& apps, bool busy) {
    meeting_notice::set_recording_context(app, mode, apps, busy);
  };
  deps.meeting_notice = meeting_notice::worker_tick(app);
  deps.observed_meeting_apps = [&app] {
    std::vector<Association> observed;
    for (auto& [key, instance] : meeting_notice::observed_apps(app)) observed.push_back({key, instance});
    return observed;
  };
  deps.remember_meeting_instances = [&app](const std::vector<Association>& handled) {
    std::vector<std::string> keys;
    for (const auto& a : handled) keys.push_back(a.key);
    meeting_notice::remember_handled(app, keys);
  };
  deps.launch_at_login = [&app] { return app.shell.autostart_enabled(); };
  deps.post_main = [&app](std::function<void()> task) { app.shell.post_main(std::move(task)); };
  deps.update_status_item = [&app] { update_status_item(app); };
  const std::shared_ptr<RecorderWindows> windows =
      shell_recorder_windows(app, [&app](bool watching) { return watch_input_activity(app, watching); });
  deps.screenshot = default_screenshot_services(Recorder(front, windows));
  auto worker = std::make_unique<RecorderWorker>(std::move(deps));
  std::shared_ptr<RecorderHost> host;
  try {
    host = std::make_shared<RecorderHost>(front, ws, std::move(worker), std::move(first_run_thread), options.hold);
  } catch (const std::system_error& e) {
    if (options.hold) options.hold->close();
    if (first_run_thread.joinable()) first_run_thread.join();
    return core::fail(e.what());
  }
  app.state.manage(std::make_shared<Recorder>(front, windows));
  app.state.manage(std::move(host));
  return {};
}

Answer send_recorder_command(app::App& app, std::string_view command, const Value& args) {
  auto recorder = app.state.get<Recorder>();
  if (!recorder) return core::fail(std::string(kRecorderUnavailable));
  return recorder->send_command(std::string(command), args);
}

Answer stop_recorder_for_quit(app::App& app, uint64_t quit_generation) {
  auto recorder = app.state.get<Recorder>();
  if (!recorder) return Value(nullptr);
  if (auto host = app.state.get<RecorderHost>()) host->release_hold();
  const SessionGlance glance = recorder->try_session_snapshot();
  QuitStopHooks hooks;
  hooks.clock = app.clock;
  hooks.hide_meeting_notice = [&app] { app.shell.post_main([&app] { (void)meeting_notice::hide(app); }); };
  hooks.wait_input_activity_idle = [] { input_activity::wait_until_idle(); };
  return request_stop_for_quit(*recorder, quit_generation, glance, hooks);
}

void clear_recorder_quit_flag(app::App& app) {
  if (auto recorder = app.state.get<Recorder>()) recorder->clear_quit_flag();
}

std::string recorder_live_model(app::App& app) {
  auto recorder = app.state.get<Recorder>();
  if (!recorder) return "";
  return recorder->active_live_model().value_or("");
}

bool recorder_is_busy(app::App& app) {
  auto recorder = app.state.get<Recorder>();
  return recorder && recorder->is_busy();
}

SessionGlance recorder_session_glance(app::App& app) {
  auto recorder = app.state.get<Recorder>();
  return recorder ? recorder->try_session_snapshot() : SessionGlance{};
}

void shutdown_recorder(app::App& app, std::optional<std::chrono::milliseconds> wait) {
  auto recorder = app.state.get<Recorder>();
  if (!recorder) return;
  if (wait) recorder->shutdown(*wait);
  else recorder->shutdown();
}

void request_recorder_shutdown(app::App& app) {
  if (auto recorder = app.state.get<Recorder>()) recorder->request_shutdown();
}

bool recorder_ready_notification(app::App& app) {
  auto front = front_of(app);
  if (!front) return false;
  auto guard = front->snapshot_mu.lock();
  if (!guard) return false;
  return front->snapshot.preferences.ready_notification;
}

std::string recorder_phase(app::App& app) {
  auto front = front_of(app);
  if (!front) return "idle";
  auto guard = front->snapshot_mu.lock();
  if (!guard) return "idle";
  return front->snapshot.phase;
}

void register_recorder_services(app::App& app) {
  set_tray_ports(app, program_tray_ports(app));
  app_setup::install_external_recorder_commands(app);
  app_setup::install_firmware_upgrade_commands(app);
}

}  // namespace recording
