#pragma once
// `voice_ask_ai_start`: the intake of a question, its registration under the canonical run id with
// its inference ticket, and the run on the blocking pool; the command resolves when the run ended.
#include "app_runtime/app.h"
#include "commands/call_args.h"
#include "ask_ai_turn/turn_runner.h"
#include "core/error.h"

namespace ask_ai_commands {

// `answer` is the turn itself (the production one is handed in by install_services).
core::Result<app::Json> start_turn(app::App& app, const app::CallArgs& args, const ask_ai::AnswerTurn& answer);

}  // namespace ask_ai_commands
