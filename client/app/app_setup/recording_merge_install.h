#pragma once
// Hands the recording merge to the workspace: the staging recovery at every open, the source
// annotation at every load of a merged recording, and the merge operations of the voice_api routes.
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"

namespace app_setup {

void install_recording_merge();

// The merge operations of the voice_api routes, over the open workspace ("The workspace is not
// open" without one).
core::Result<app::Json> merge_execute(app::App& app, const app::Json& body);
// Asks the merge run by `owner` to stop; answers {"ok": true} whether or not one runs.
app::Json merge_cancel(std::string_view owner);
core::Result<app::Json> merge_update(app::App& app, std::string_view memo_id, const app::Json& body);
core::Result<app::Json> merge_status(app::App& app, std::string_view memo_id);

}  // namespace app_setup
