#pragma once
// Hands a recording's cloud embedding index to the program: its tables at every workspace
// opening, its routes, and its runs in the recording's list of cloud runs.
#include "app_runtime/app.h"

namespace app_setup {

void install_cloud_index(app::App& app);

}  // namespace app_setup
