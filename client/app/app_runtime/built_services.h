#pragma once
// Puts the services of the subsystems this build contains in place of their placeholders. The
// entry calls it once, right after the application handle exists and before setup runs.
#include <memory>
#include <optional>

#include "app_runtime/app.h"
#include "workspace/workspace.h"
#include "workspace_location/workspace_location.h"

namespace app {

// The workspace opened by the start-up location step (step 7), held until setup registers it as
// the workspace service (step 17).
struct OpenedWorkspace {
  std::optional<workspace::Workspace> workspace;
  std::unique_ptr<workspace_location::LocationStatus> status;
};

void register_built_services(App& app);

}  // namespace app
