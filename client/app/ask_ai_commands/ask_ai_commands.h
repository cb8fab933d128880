#pragma once
// The assistant's commands: the start of a turn, media attached to questions, the saved history,
// the trace file of a run and the stop of every run at quit. Each runs on its caller's thread;
// the blocking work (a turn, a history load or save, an attachment copy) waits on the blocking
// pool. It never keeps the application object beyond the call, and answers "Workspace is not
// available" (or its own unavailable text) while no workspace is open.
#include <filesystem>
#include <string_view>

#include "app_runtime/app.h"
#include "ask_ai_commands/attach.h"
#include "core/error.h"

namespace ask_ai_commands {

// voice_ask_ai_start: the question of `args` ("request", streamed to its channel) answered by the
// production turn; resolves when the run ended.
core::Result<app::Json> start_ask_ai(app::App& app, const app::CallArgs& args);

// Drops one attachment of a question.
core::Status remove_attachment(app::App& app, std::string_view id, std::string_view space);

// The saved assistant history (null when none was saved), and its replacement by `document`.
// "assistant_history_unavailable" without an open workspace or with a poisoned writer.
core::Result<app::Json> load_history(app::App& app);
core::Status save_history(app::App& app, const app::Json& document);

// The trace file of run `run_id` in the assistant's workspace folder.
core::Result<std::filesystem::path> trace_file(app::App& app, std::string_view run_id);

// Stops every running turn and wakes the inference waiters; nothing to do without the assistant.
core::Status cancel_all_operations(app::App& app);

// Wakes every waiter of the processing service's inference queue, so that a turn still waiting
// for its place sees its raised stop flag; nothing without the service.
void wake_inference_waiters(app::App& app);

// Fills the assistant's command handlers (start, attach, remove attachment, history load and
// save) with the functions above; runs before the event loop starts.
void install_commands(app::App& app);

}  // namespace ask_ai_commands
