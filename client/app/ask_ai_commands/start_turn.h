#pragma once
// `voice_ask_ai_start`: the intake of a question, its registration under the canonical run id with
// its inference ticket, and the run on the blocking pool; the command resolves when the run ended.
#include <functional>
#include <string_view>

#include "app_runtime/app.h"
#include "commands/call_args.h"
#include "ask_ai_turn/turn_runner.h"
#include "core/error.h"

namespace ask_ai_commands {

// The answer model's checks at intake: the capability gate of this machine and, for a question
// with media, the projector check. The program's are the catalogue's.
struct IntakeChecks {
  std::function<core::Status(std::string_view model)> capability_gate;
  std::function<core::Status(std::string_view model)> projector_check;
};
IntakeChecks program_intake_checks();

// `answer` is the turn itself (the production one is handed in by install_services).
core::Result<app::Json> start_turn(app::App& app, const app::CallArgs& args, const ask_ai::AnswerTurn& answer,
                                   const IntakeChecks& checks = program_intake_checks());

}  // namespace ask_ai_commands
