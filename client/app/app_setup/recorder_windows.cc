#include "app_setup/recorder_windows.h"

#include <utility>

#include "app_runtime/app.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/recorder_service.h"
#include "input_activity/input_activity.h"
#include "recording/recorder_front.h"
#include "recording/recording_helpers.h"
#include "recording/screenshot.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "recording_windows/tray.h"

namespace recording {

namespace {

constexpr const char* kClosedChannel = "receiving on a closed channel";

bool runs_on_main(std::string_view name) {
  for (std::string_view n : {"popover-hide", "popover-size", "meeting-notice-hide", "meeting-notice-size",
                             "meeting-notice-action"})
    if (name == n) return true;
  return false;
}

// Posts `task` to the main thread and waits for its answer. A task the loop drops unrun (it has
// ended) closes the channel. On the main thread itself the task runs at once: waiting there would
// never end.
Answer answer_on_main(shell::Shell& shell, std::function<Answer()> task) {
  if (shell.on_main_thread()) return task();
  auto [tx, rx] = core::make_oneshot<Value>();
  auto sender = std::make_shared<ReplySender>(std::move(tx));
  shell.post_main([sender, task = std::move(task)] {
    Answer answer = [&]() -> Answer {
      try {
        return task();
      } catch (const std::exception& e) {
        return core::fail(e.what());
      }
    }();
    (void)send_reply(*sender, std::move(answer));
  });
  sender.reset();  // the posted task holds the only sender now
  auto answer = rx.wait();
  if (!answer && answer.error().message == core::kReplyChannelClosedText) return core::fail(kClosedChannel);
  return answer;
}

// The window commands over the application's shell and managed state.
class ShellRecorderWindows final : public RecorderWindows {
 public:
  ShellRecorderWindows(app::App& app, input_activity::Watch watch) : app_(app), watch_(std::move(watch)) {
    // Without a watch the microphone cannot be observed.
    if (!watch_) watch_ = [](bool) -> core::Result<Value> { return core::fail(kObservationUnavailable); };
  }

  Answer run_window_command(const std::shared_ptr<RecorderFront>& front, std::string_view name,
                            const Value& args) override {
    app::App& app = app_;
    const std::string command(name);
    if (runs_on_main(name)) {
      return answer_on_main(app.shell, [&app, command, args]() -> Answer {
        auto answer = meeting_notice::handle_request(app, command, args, {});
        if (!answer) return core::fail(kNoWindowShell);
        return std::move(*answer);
      });
    }
    if (name == "meeting-notice-ready") {
      const Value& ready = core::json::member(args, "ready");
      if (ready != Value(false)) {
        // Held while detection is refreshed, so a recording that starts meanwhile is not missed.
        auto guard = front->snapshot_mu.lock();
        if (guard) {
          const RecordingSnapshot& s = front->snapshot;
          const bool busy = meeting_busy(s.session.has_value(), s.phase);
          meeting_notice::set_recording_context(app, s.preferences.mode, s.preferences.meeting_apps, busy);
        }
      }
      meeting_notice::set_ready(app, ready != Value(false));
      return Answer(Value(true));
    }
    if (name == "input-activity") {
      return input_activity::set_watching(watch_, input_activity::watching_of(args), [front] {
        std::lock_guard lock(front->quit.mu);
        return front->quit.quitting;
      });
    }
    if (name == "meeting-diagnostics" || name == "diagnostics") return Answer(meeting_diagnostics());
    // "meeting-notice-state" and "meeting-notice-handoff-result" touch no window.
    auto answer = meeting_notice::handle_request(app, command, args, {});
    if (!answer) return Answer(core::fail(kNoWindowShell));
    return std::move(*answer);
  }

  core::Status hide_recorder_window(std::shared_ptr<std::atomic<bool>> cancel) override {
    shell::Shell& shell = app_.shell;
    const CaptureWindows windows{
        .post_main = [&shell](std::function<void()> task) { shell.post_main(std::move(task)); },
        .hide_recorder = [&shell]() -> core::Status {
          if (auto window = shell.window("recorder")) return window->hide();
          return {};
        }};
    return prepare_screen_for_capture(windows, std::move(cancel));
  }

 private:
  app::App& app_;
  input_activity::Watch watch_;
};

}  // namespace

std::shared_ptr<RecorderWindows> shell_recorder_windows(app::App& app, input_activity::Watch watch) {
  return std::make_shared<ShellRecorderWindows>(app, std::move(watch));
}

TrayPorts program_tray_ports(app::App& app) {
  TrayPorts ports;
  ports.recorder_status = [&app] { return recorder_phase(app); };
  ports.send_recorder_command = [&app](const std::string& command) {
    return send_recorder_command(app, command, Value(nullptr));
  };
  ports.ready_notification = [&app] { return recorder_ready_notification(app); };
  ports.attach_device_status = [&app] { (void)app_setup::attach_recorder_status_item(app); };
  // The same action as the page's disconnect: the recorder's view is cleared and its connection paused.
  ports.disconnect_recorder = [&app] { return app_setup::run_tray_disconnect(app); };
  return ports;
}

}  // namespace recording
