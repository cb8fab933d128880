#include "main_entry/backend_start.h"

#include "crash_upload.h"
#include "runtime_install.h"

namespace main_entry {

quarrix_config::ConfigResolution start_backend_runtime(calbrest_desktop_runtime::RuntimeConfig runtime,
                                                       const quarrix_config::ResolveConfig& request,
                                                       app::QuarrixRuntimeState& state) {
  const quarrix_config::ConfigResolution resolution = quarrix_config::resolve(request);
  runtime.telemetry_enabled = resolution.telemetry_enabled;
  // A failed install is noted, not fatal: one damaged crash report or identity file must not keep
  // the program from starting; the crash view and uploads then stay off.
  auto installed = calbrest_desktop_runtime::install_runtime(runtime);
  std::optional<uint64_t> waiting;
  if (installed) {
    if (auto count = calbrest_desktop_runtime::pending_report_count(runtime)) waiting = *count;
  }
  std::lock_guard guard(state.queue_mu);
  state.runtime_installed = installed.has_value();
  state.runtime_config = runtime;
  if (waiting) state.queued_reports = *waiting;
  return resolution;
}

}  // namespace main_entry
