#include "ask_ai_models/services.h"

#include "ask_ai_models/catalog.h"
#include "ask_ai_models/models_state.h"
#include "asset_download/prepare/prepare.h"

namespace ask_ai_models {

void install_catalog_services(app::ServiceRegistry& registry) {
  registry.set("task::voice_ask_ai_models",
               [](app::App& app, const app::CallArgs&) -> core::Result<app::Json> { return models_state_task(app); });
  asset_download::prepare::set_local_model_digest([](std::string_view id) -> core::Result<std::string> {
    return std::string(TRY(catalog_entry(id)).sha256);
  });
}

}  // namespace ask_ai_models
