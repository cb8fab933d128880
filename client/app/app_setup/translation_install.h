#pragma once
// Hands translation to the program: its model runtime over the local model servers, the job
// ports (workspace writer, inference queue, events), the memo hooks (source hash, record upkeep
// on every save, artifacts on every read), the purge step and the translation routes.
#include "app_runtime/app.h"

namespace app_setup {

void install_translation(app::App& app);

}  // namespace app_setup
