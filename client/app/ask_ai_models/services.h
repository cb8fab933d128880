#pragma once
// The catalogue's place in the program: the registry the inventory check compares, the weights
// digest that onboarding downloads look up, and the catalogue's operations.
#include "app_runtime/service_registry.h"

namespace ask_ai_models {

void install_catalog_services(app::ServiceRegistry& registry);

}  // namespace ask_ai_models
