#pragma once
// The front end's recording command `voice_recording` (action word, optional JSON body): refuses
// the program's internal actions, answers the meeting-app list itself, journals the meeting-app
// operations, and relays every other action to the Recorder, waiting for a forwarded answer
// without a deadline.
#include <memory>
#include <string_view>

#include "app_runtime/app.h"
#include "commands/call_args.h"
#include "core/error.h"
#include "core/json.h"

namespace recording {
class Recorder;
}

namespace commands {

inline constexpr const char* kInternalRecordingAction = "This recording action is internal.";

// The command's work on the calling (blocking) thread. `recorder` null: "Recorder is unavailable".
core::Result<core::json::Value> run_voice_recording(recording::Recorder* recorder, std::string_view action,
                                                    const core::json::Value& body);

// The "task::voice_recording" operation: the work above on the blocking pool, with the Recorder
// the recording service registered in the application's managed state.
void voice_recording(app::App& app, const app::CallArgs& args, app::AnswerLater done);

}  // namespace commands
