#include "app_setup/recorder_windows.h"

#include <utility>

#include "app_runtime/app.h"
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
  explicit ShellRecorderWindows(app::App& app) : app_(app) {}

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
      const input_activity::Watch watch = [&app](bool watching) {
        app::CallArgs call;
        call.values = app::Json{{"watching", watching}};
        return app.services.call("recording::watch_input_activity", app, call);
      };
      return input_activity::set_watching(watch, input_activity::watching_of(args), [front] {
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
};

}  // namespace

std::shared_ptr<RecorderWindows> shell_recorder_windows(app::App& app) {
  return std::make_shared<ShellRecorderWindows>(app);
}

}  // namespace recording
