#pragma once
// Hands the recording merge to the workspace: the staging recovery at every open, the source
// annotation at every load of a merged recording, and the merge operations of the voice_api routes.
#include "app_runtime/app.h"

namespace app_setup {

void install_recording_merge(app::App& app);

}  // namespace app_setup
