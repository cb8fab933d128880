#pragma once
// One turn of the assistant, from an accepted question to the answer: scope, materials, the
// planner call (or the overview detector), the route, retrieval and selection, the fit into the
// model's window, the streamed answer and its citations. Every stage leaves a record in the trace
// and a status event; the runner around it owns the queue, the restarts and the final event.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ask_ai_answer/materials.h"
#include "ask_ai_media/turn_media.h"
#include "ask_ai_turn/multimodal_evidence.h"
#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_turn/retrieval.h"
#include "ask_ai_turn/turn_context.h"
#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace ask_ai {

struct TurnServices {
  std::function<core::Result<TurnMaterials>(std::string_view space, const core::json::Value& focus,
                                            std::string_view scope_kind, bool starred)>
      gather;
  // A ready server of the answer model (started or reused).
  std::function<core::Result<ask_ai_runtime::ServerHandle>(std::string_view model, TurnContext& turn)> start_server;
  EmbeddingServerSource embedding_server;
  workspace_database::WorkspaceWriter* writer = nullptr;
  // The update safe point for the turn's length (a guard released when the holder is dropped).
  std::function<core::Result<std::shared_ptr<void>>()> acquire_version_access;
  std::function<void()> unload_translation_model;
  // Experimental multimodal turns: the checks of the multimodal embedding model (weights,
  // projector, runtime receipt), the media views of the scope and the question, and a server of
  // the answer model with its projector loaded.
  std::function<core::Status(TurnContext& turn)> check_multimodal_models;
  std::function<core::Result<ask_ai_media::MediaPreparation>(const core::json::Value& request, size_t materials,
                                                             TurnContext& turn)>
      prepare_media;
  std::function<core::Result<ask_ai_runtime::ServerHandle>(std::string_view model, TurnContext& turn)>
      start_media_server;
  ask_ai_multimodal::MultimodalServerSource multimodal_embedding_server;
};

inline constexpr std::string_view kMediaAnswerModel = "gemma-4-e4b";
inline constexpr std::string_view kFullScopeMediaBudget =
    "The full workspace exceeds the 30-second audio or 2-image answer budget. Narrow the question or workspace.";

// The multimodal embedding model must be there, verified, with its projector and runtime.
core::Status check_experimental_models(TurnContext& turn);

// The answer object, or the turn's failure text.
core::Result<core::json::Value> answer_turn(TurnContext& turn, const core::json::Value& request,
                                            const TurnServices& services);

}  // namespace ask_ai
