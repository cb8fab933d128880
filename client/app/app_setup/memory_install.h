#pragma once
// Hands the workspace memory to the program: working documents interrupted at every workspace
// opening and at quit, and purged recordings removed from every memory.
#include "app_runtime/app.h"

namespace app_setup {

void install_memory(app::App& app);

}  // namespace app_setup
