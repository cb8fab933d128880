#include "app_runtime/quit_services.h"

#include <glib.h>

#include <thread>

#include "app_runtime/native_text.h"
#include "capture_callbacks/capture_callbacks.h"
#include "core/oneshot.h"
#include "local_ai_runtime/speech_runtime_host.h"

namespace app {
namespace {

using R = core::Result<Json>;

// A pending placeholder answers as the subsystem's absence would: nothing there.
R call_or(App& app, const char* name, Json absent, Json values = Json::object()) {
  CallArgs args;
  args.values = std::move(values);
  auto r = app.services.call(name, app, args);
  if (!r && app::is_pending(r.error())) return absent;
  return r;
}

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

}  // namespace

external_recorder::QuitPorts quit_ports(App& app) {
  external_recorder::QuitPorts p;
  p.transfer_in_progress = [&app] {
    auto r = call_or(app, "external_recorder::RecorderService::transfer_in_progress", false);
    return r && r->is_boolean() && r->get<bool>();
  };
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
  p.begin_shutdown = [&app]() -> core::Status {
    auto r = call_or(app, "external_recorder::diagnostics::begin_shutdown", nullptr);
    if (!r) return core::fail(r.error().message);
    return {};
  };
  p.request_stop_for_quit = [&app](uint64_t generation) {
    return call_or(app, "recording::request_stop_for_quit", nullptr, Json{{"quit_generation", generation}});
  };
  p.clear_recorder_quit_flag = [&app] { (void)call_or(app, "Recorder::clear_quit_flag", nullptr); };
  p.show_recorder = [&app] {
    (void)call_or(app, "Recorder::send_command", nullptr, Json{{"command", "show"}, {"args", nullptr}});
  };
  p.lifecycle_complete = [](uint64_t generation, bool allow) {
    const auto* lib = recording::capture_library();
    if (lib && lib->recorder_lifecycle_complete) lib->recorder_lifecycle_complete(generation, allow ? 1 : 0);
  };
  p.exit_app = [&app](int code) { app.shell.quit(code); };
  p.allow_update_exit = [&app] {
    auto r = call_or(app, "updates::allow_app_exit", true);
    return !r || !r->is_boolean() || r->get<bool>();
  };
  return p;
}

void exit_cleanup_steps(App& app) {
  for (const char* step : {"AskAiService::cancel_all_operations", "ask_ai_runtime::shutdown_all",
                           "memory::recover_interrupted_extractions", "AiService::shutdown"})
    (void)call_or(app, step, nullptr);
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
  auto installing = call_or(app, "updates::install_runs_at_quit", false);
  const bool handoff = installing && installing->is_boolean() && installing->get<bool>();
  // The recorder stops a recording still running; an update hand-off does not wait for it.
  if (handoff) {
    (void)call_or(app, "Recorder::request_shutdown", nullptr);
  } else {
    (void)call_or(app, "Recorder::shutdown", nullptr, Json{{"wait_ms", 1000}});
    const MainContextHeld main_context;
    (void)call_or(app, "recording::watch_input_activity", nullptr, Json{{"watching", false}});
  }
  if (handoff && start_exit_cleanup(app)) return "shutdown_components_requested";
  exit_cleanup_steps(app);
  return "shutdown_callbacks_returned";
}

void register_quit_services(App& app) {
  app.services.set("external_recorder::request_app_quit", [](App& a, const CallArgs& args) -> R {
    const std::string source = args.values.value("source", std::string("other"));
    const uint64_t generation =
        external_recorder::request_app_quit(source, [&a] { return quit_ports(a); }, *a.clock);
    return Json(generation);
  });
}

}  // namespace app
