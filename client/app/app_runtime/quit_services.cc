#include "app_runtime/quit_services.h"

#include <glib.h>

#include <chrono>
#include <thread>

#include "app_runtime/native_text.h"
#include "app_setup/startup_flags.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/memory_install.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_service.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "ask_ai_runtime/ask_ai_runtime.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/oneshot.h"
#include "diagnostic_startup/quit_decision.h"
#include "runtime_journal/journal.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "recording_windows/tray.h"
#include "updates/updates.h"

namespace app {
namespace {

using R = core::Result<Json>;

bool ask_on_main(App& app, const external_recorder::QuitPorts::Dialog& d) {
  shell::MessageDialog dialog;
  dialog.kind = shell::DialogKind::Info;
  dialog.message = d.message;
  dialog.title = d.title;
  dialog.ok_label = d.ok_label;
  dialog.cancel_label = d.cancel_label;
  if (d.attach_to_main) dialog.parent_label = "main";
  auto [sender, answer] = core::make_oneshot<bool>();
  auto shared = std::make_shared<core::OneShotSender<bool>>(std::move(sender));
  app.shell.post_main([&app, dialog, shared] {
    app.shell.show_message(dialog, [shared](bool confirmed) { shared->send(confirmed); });
  });
  auto r = answer.wait();  // the user's answer; a shell that goes away closes the channel
  return r && *r;
}

std::shared_ptr<QuitServices> quit_services_object(App& app) {
  if (auto existing = app.state.get<QuitServices>()) return existing;
  // Two first users may race: the one managed first wins and both use it.
  app.state.manage(std::make_shared<QuitServices>());
  return app.state.get<QuitServices>();
}

}  // namespace

QuitServices& quit_services(App& app) { return *quit_services_object(app); }

external_recorder::QuitPorts quit_ports(App& app) {
  const std::shared_ptr<const QuitServices> q = quit_services_object(app);
  external_recorder::QuitPorts p;
  p.transfer_in_progress = [q] { return q->transfer_in_progress && q->transfer_in_progress(); };
  p.present_main_window = [&app] {
    auto w = app.shell.window("main");
    if (!w) return false;
    (void)w->show();  // show() also restores a minimised window
    (void)w->focus();
    return true;
  };
  p.current_locale = [&app] { return current_locale(app); };
  p.translate = [&app](const std::string& locale, std::string_view key) { return translate(app, locale, key); };
  p.ask = [&app](const external_recorder::QuitPorts::Dialog& d) { return ask_on_main(app, d); };
  p.begin_shutdown = [q]() -> core::Status {
    if (!q->begin_recorder_shutdown) return {};
    return q->begin_recorder_shutdown();
  };
  p.request_stop_for_quit = [q](uint64_t generation) -> R {
    if (!q->request_stop_for_quit) return Json();
    return q->request_stop_for_quit(generation);
  };
  p.clear_recorder_quit_flag = [q] {
    if (q->clear_recorder_quit_flag) q->clear_recorder_quit_flag();
  };
  p.show_recorder = [q] {
    if (q->show_recorder) q->show_recorder();
  };
  p.lifecycle_complete = [](uint64_t generation, bool allow) {
    const auto* lib = recording::capture_library();
    if (lib && lib->recorder_lifecycle_complete) lib->recorder_lifecycle_complete(generation, allow ? 1 : 0);
  };
  p.exit_app = [&app](int code) { exit_app(app, code); };
  return p;
}

bool handle_exit_request(App& app) {
  if (app_setup::database_open_blocked()) return true;
  const std::shared_ptr<const QuitServices> q = quit_services_object(app);
  namespace ds = diagnostic_startup;
  const bool update_exit = q->exit_for_update_pending && q->exit_for_update_pending();
  if (update_exit || ds::quit_state().quit_allowed.load()) {
    if (q->allow_update_exit && !q->allow_update_exit()) {
      ds::veto_quit(q->clear_recorder_quit_flag);
      runtime_journal::record_main_exit("blocked");
      return false;
    }
    ds::complete_quit();
    if (q->raise_processing_shutdown) q->raise_processing_shutdown();
    runtime_journal::record_main_exit("accepted");
    if (q->cancel_ask_ai_operations) q->cancel_ask_ai_operations();
    if (q->recover_interrupted_extractions) q->recover_interrupted_extractions();
    return true;
  }
  runtime_journal::record_main_exit("blocked_recorder_shutdown_pending");
  request_app_quit(app, QuitSource::Other);
  return false;
}

void exit_app(App& app, int code) {
  if (handle_exit_request(app)) app.shell.quit(code);
}

void exit_cleanup_steps(App& app) {
  const std::shared_ptr<const QuitServices> q = quit_services_object(app);
  for (auto step : {&QuitServices::cancel_ask_ai_operations, &QuitServices::shutdown_ask_ai_runtimes,
                           &QuitServices::recover_interrupted_extractions, &QuitServices::shutdown_ai_service})
    if (const auto& run = (*q).*step) run();
  // The speech server last, once no job can start it again; the runtime itself is never destroyed.
  local_ai_runtime::stop_program_speech_runtime();
}

namespace {
// Managed, so the application's end joins the thread instead of leaving it with a dangling handle.
struct ExitCleanupThread {
  std::jthread thread;
};
}  // namespace

bool start_exit_cleanup(App& app) {
  try {
    auto holder = std::make_shared<ExitCleanupThread>();
    holder->thread = std::jthread([&app] { exit_cleanup_steps(app); });
    app.state.manage(std::move(holder));
    return true;
  } catch (...) {
    return false;
  }
}

namespace {
// The exit clean-up runs after the main loop has ended, where a read the capture library queues
// for the main loop would only wait out its time limit. Holding the default main context on this
// thread makes such a read run here at once; while another thread still runs a loop on it, the
// read goes there as usual. Held only around that read: nothing else may be queued behind it.
class MainContextHeld {
 public:
  MainContextHeld() : held_(g_main_context_acquire(g_main_context_default()) != FALSE) {}
  ~MainContextHeld() {
    if (held_) g_main_context_release(g_main_context_default());
  }
  MainContextHeld(const MainContextHeld&) = delete;
  MainContextHeld& operator=(const MainContextHeld&) = delete;

 private:
  bool held_;
};
}  // namespace

const char* run_exit_cleanup(App& app) {
  const std::shared_ptr<const QuitServices> q = quit_services_object(app);
  const bool handoff = q->install_runs_at_quit && q->install_runs_at_quit();
  // The recorder stops a recording still running; an update hand-off does not wait for it.
  if (handoff) {
    if (q->request_recorder_shutdown) q->request_recorder_shutdown();
  } else {
    if (q->shutdown_recorder) q->shutdown_recorder(1000);
    const MainContextHeld main_context;
    if (q->watch_input_activity) q->watch_input_activity(false);
  }
  if (handoff && start_exit_cleanup(app)) return "shutdown_components_requested";
  exit_cleanup_steps(app);
  return "shutdown_callbacks_returned";
}

namespace {

// The other services behind QuitServices, each looked up in `app` at the call: a service not
// created (or gone) answers as nothing running.
void fill_quit_forwarders(App& app, QuitServices& q) {
  q.transfer_in_progress = [&app] { return app_setup::recorder_transfer_in_progress(app); };
  q.begin_recorder_shutdown = [&app] { return app_setup::begin_recorder_shutdown(app); };
  q.request_stop_for_quit = [&app](uint64_t generation) { return recording::stop_recorder_for_quit(app, generation); };
  q.clear_recorder_quit_flag = [&app] { recording::clear_recorder_quit_flag(app); };
  q.show_recorder = [&app] { (void)recording::send_recorder_command(app, "show", nullptr); };
  q.request_recorder_shutdown = [&app] { recording::request_recorder_shutdown(app); };
  q.shutdown_recorder = [&app](int wait_ms) { recording::shutdown_recorder(app, std::chrono::milliseconds(wait_ms)); };
  q.watch_input_activity = [&app](bool watching) { (void)recording::watch_input_activity(app, watching); };
  q.allow_update_exit = [] { return updates::allow_app_exit(); };
  q.exit_for_update_pending = [] { return updates::exit_for_update_pending(); };
  q.install_runs_at_quit = [] { return updates::install_runs_at_quit(); };
  q.raise_processing_shutdown = [&app] { processing::raise_ai_service_shutdown_flag(app); };
  // The clean-up steps' answers are not read: a step that fails leaves the next to run.
  q.cancel_ask_ai_operations = [&app] { (void)ask_ai_commands::cancel_all_operations(app); };
  q.shutdown_ask_ai_runtimes = [] { ask_ai_runtime::shutdown_all(); };
  q.recover_interrupted_extractions = [&app] { app_setup::recover_interrupted_memory_extractions(app); };
  // Before set-up installs the processing service this stops the AI service alone; after, the
  // installed service (looked up at the call).
  q.shutdown_ai_service = [&app] { processing::shutdown_ai_service(app); };
}

}  // namespace

void register_quit_services(App& app) {
  QuitServices& q = quit_services(app);
  fill_quit_forwarders(app, q);
  q.request_app_quit = [&app](std::string_view source) {
    return external_recorder::request_app_quit(source, [&app] { return quit_ports(app); }, *app.clock, {}, [&app] {
      const recording::SessionGlance glance = recording::recorder_session_glance(app);
      return external_recorder::RecordingGlance{glance.active, glance.session_id};
    }, [&app] { return app_setup::lock_recorder_operation_start(app); });
  };
}

}  // namespace app
