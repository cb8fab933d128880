#pragma once
// The backend runtime of a start (on the main thread, before the shell is built): the signed
// configuration snapshot is resolved, its telemetry switch written into the runtime's
// configuration, and the runtime installed with that configuration. Start-up waits for it: the
// request gives up within 5 seconds.
#include "app_runtime/service_state.h"
#include "quarrix_config/resolve.h"
#include "runtime_config.h"

namespace main_entry {

// Resolves with `request`, installs the runtime into `state` (its configuration, whether it is
// installed, and the crash reports waiting in its spool) and answers the resolution for the
// hand-off. A failed installation is journaled and start-up goes on: one damaged crash report must
// not stop every start.
quarrix_config::ConfigResolution start_backend_runtime(calbrest_desktop_runtime::RuntimeConfig runtime,
                                                       const quarrix_config::ResolveConfig& request,
                                                       app::QuarrixRuntimeState& state);

}  // namespace main_entry
