#pragma once
// The imports' diagnostics and analytics: the diagnostic bridge's import events and the product
// analytics' audio-import result, filled into the imports' services at start-up.
#include "workspace/imports/import_services.h"

namespace app_setup {

// Fills the recorders of `services` (begin, cancel, failure, commit, the analytics finish).
void add_import_diagnostics(workspace::ImportServices& services);

// add_import_diagnostics over the current services.
void install_import_diagnostics();

}  // namespace app_setup
