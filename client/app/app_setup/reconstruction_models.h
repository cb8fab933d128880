#pragma once
// What conversation reconstruction needs of the program's local language model: the stored
// preferences with their default answer model, the installed-model inventory, the local model
// runtime (restarted once when it dies under a question) and the inference queue it waits on
// beside the other local model users and live sessions.
#include "app_runtime/app.h"
#include "external_recorder/reconstruction/reconstruction_run.h"

namespace app_setup {

// The model ports of `ports` filled in; the merge, speaker and task ports are left as they are.
void wire_reconstruction_models(app::App& app, external_recorder::reconstruction::RunPorts& ports);

}  // namespace app_setup
