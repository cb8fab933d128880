/*
 * Carries out the front end's recording command. voice_recording fetches the Recorder and runs
 * run_voice_recording on the blocking pool; that refuses internal actions, then wraps relay
 * between begin_operation and finish_operation, so a journalled action gets its finished entry on
 * failure too. relay either asks the capture library or hands the action to the Recorder and waits
 * for the answer.
 */
#include "commands/voice_recording.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "commands/handlers.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "recording/recorder_front.h"
#include "recording_windows/tray.h"

namespace commands {

using core::json::Value;

namespace {

// Id and start time are set when the object is made, so it must be created before the work it
// measures; the steady clock keeps elapsed_ms unaffected by changes of the system time.
struct JournalledOperation {
  std::string operation_id = core::new_uuid_v4();
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const char* finished_event;
};

std::optional<JournalledOperation> begin_operation(std::string_view action, const Value& body) {
  const char* started = nullptr;
  const char* finished = nullptr;
  if (action == "available-meeting-apps") {
    started = "meeting_app_discovery_started";
    finished = "meeting_app_discovery_finished";
  } else if (action == "preferences" && body.is_object() && body.contains("meeting_apps")) {
    started = "meeting_app_preferences_started";
    finished = "meeting_app_preferences_finished";
  } else {
    return std::nullopt;
  }
  JournalledOperation op{.finished_event = finished};
  runtime_journal::record("recording.capture", started, {{"operation_id", op.operation_id}});
  return op;
}

void finish_operation(const JournalledOperation& op, bool ok) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - op.started);
  runtime_journal::record("recording.capture", op.finished_event,
                          {{"operation_id", op.operation_id},
                           {"outcome", ok ? "ok" : "error"},
                           {"elapsed_ms", static_cast<uint64_t>(elapsed.count())}});
}

core::Result<Value> relay(recording::Recorder* recorder, std::string_view action, const Value& body) {
  // Comes before the null test, so the app list works without a Recorder.
  if (action == "available-meeting-apps") {
    auto apps = TRY(recording::available_meeting_apps());
    return Value(std::move(apps));
  }
  if (!recorder) return core::fail(std::string(recording::kRecorderUnavailable));
  auto [sender, receiver] = core::make_oneshot<Value>();
  // An immediate value means there is nothing to wait for; otherwise the sender travels with the
  // action, and if it is dropped unanswered the wait ends with reply_channel_closed.
  if (auto now = recorder->handle_frontend_command(action, body, std::move(sender))) return std::move(*now);
  auto answer = receiver.wait();
  if (!answer && answer.error().reason_code == "reply_channel_closed")
    return core::fail(std::string(recording::kRecorderStoppedResponding));
  return answer;
}

}  // namespace

core::Result<Value> run_voice_recording(recording::Recorder* recorder, std::string_view action, const Value& body) {
  if (action == "shutdown" || action == "screenshot-complete") return core::fail(kInternalRecordingAction);
  auto op = begin_operation(action, body);
  auto answer = relay(recorder, action, body);
  if (op) finish_operation(*op, answer.has_value());
  return answer;
}

void voice_recording(app::App& app, const app::CallArgs& args, app::AnswerLater done) {
  static const Handler on_pool = answer_blocking([](app::App& a, const app::CallArgs& call) -> core::Result<Value> {
    std::string action(core::json::as_string(core::json::member(call.values, "action")).value_or(""));
    // The shared_ptr keeps the Recorder alive for the whole blocking call, which works on a raw
    // pointer.
    std::shared_ptr<recording::Recorder> recorder = a.state.get<recording::Recorder>();
    return run_voice_recording(recorder.get(), action, core::json::member(call.values, "body"));
  });
  on_pool(app, args, std::move(done));
}

}  // namespace commands
