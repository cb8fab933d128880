#pragma once
// The model catalogue's operations behind the front-end commands.
#include "app_runtime/service_registry.h"

namespace model_catalog {

// `model_catalog::record_transcription_choice`, `::validate_model_selection` (the batch selection
// receipt), `::cancel_download` and `::remove_model`.
void install_catalog_services(app::ServiceRegistry& registry);

}  // namespace model_catalog
