#pragma once
// The program's side of a turn: the workspace's materials, the local model servers of the
// program's runtime (answer and embedding), the update safe point and the translation model.
#include "app_runtime/app.h"
#include "ask_ai_answer/answer_turn.h"
#include "workspace/workspace_state.h"

namespace ask_ai_commands {

ask_ai::TurnServices turn_services(app::App& app, std::shared_ptr<workspace::WorkspaceState> ws,
                                   ask_ai::RunCancelFlag cancel);

// The production turn: answer_turn over turn_services.
core::Result<app::Json> answer_turn(app::App& app, ask_ai::TurnContext& turn, const app::Json& request);

// A cloud conversation that chose a local answer model answers through the program's own local
// generation (its turn in the inference queue, the answer model's server): installed once at start.
void install_cloud_local_answer(app::App& app);

}  // namespace ask_ai_commands
