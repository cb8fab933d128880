/*
 * Registers the model state task under its service name, with the app itself serving as workspace
 * accessor.
 */
#include "ask_ai_models/services.h"

#include "ask_ai_models/models_state.h"

namespace ask_ai_models {

void install_catalog_services(app::ServiceRegistry& registry) {
  registry.set("task::voice_ask_ai_models",
               [](app::App& app, const app::CallArgs&) -> core::Result<app::Json> { return models_state_task(app); });
}

}  // namespace ask_ai_models
