#pragma once
// The program's side of a turn: the workspace's materials, the local model servers of the
// program's runtime (answer and embedding), the update safe point and the translation model.
#include "app_runtime/app.h"
#include "ask_ai_answer/answer_turn.h"
#include "ask_ai_runtime/runtime_restart.h"
#include "workspace/workspace_state.h"

namespace ask_ai_commands {

ask_ai::TurnServices turn_services(app::App& app, std::shared_ptr<workspace::WorkspaceState> ws,
                                   ask_ai::RunCancelFlag cancel);

// A turn's server on `host` (the program's start host in turn_services): the embedding or media
// server when asked for, else the answer server. Its one restart watches the run's flag too.
core::Result<ask_ai_runtime::ServerHandle> start_for_turn(std::shared_ptr<ask_ai_runtime::StartHost> host,
                                                          std::string_view model, const ask_ai::RunCancelFlag& cancel,
                                                          bool embedding, bool media);

// The production turn: answer_turn over turn_services.
core::Result<app::Json> answer_turn(app::App& app, ask_ai::TurnContext& turn, const app::Json& request);

// A cloud conversation that chose a local answer model answers through the program's own local
// generation (its turn in the inference queue, the answer model's server): installed once at start.
void install_cloud_local_answer(app::App& app);

}  // namespace ask_ai_commands
