#pragma once
// The model catalogue, installation and onboarding source commands.
#include "app_runtime/service_registry.h"

namespace app {

void register_model_commands(ServiceRegistry& registry);

}  // namespace app
