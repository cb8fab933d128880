#pragma once
// The runtime's start-up step: the data folder, the install identity, crash capture for this run,
// and one background thread that registers the run with the backend (when telemetry is on) and
// uploads pending crash reports (when the policy says always).
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/clock.h"
#include "backend_request.h"
#include "core/error.h"
#include "runtime_config.h"

namespace calbrest_desktop_runtime {

struct RuntimeInstall {
  std::string session_id;
  std::string install_id;
  uint64_t reconciled_reports = 0;
};

// The file's trimmed text when it is a UUID in any standard form; else a new one, written to a
// temporary file and renamed over the old file (never removed first, so a kill at any moment
// leaves one identity or the other).
core::Result<std::string> load_install_id(const std::filesystem::path& data_dir);

// Options for tests: the backend's trust store.
struct RequestOptions {
  std::optional<std::filesystem::path> ca_file;
  const core::Clock* clock = &core::real_clock();
};

core::Result<RuntimeInstall> install_runtime(RuntimeConfig config, const RequestOptions& options = {});

// POST "runtime/sessions" with the seven members in order; any status outside 2xx (a redirect too)
// is a failure.
core::Status register_runtime_session(BackendClient& client, const RuntimeConfig& config, const std::string& session_id,
                                      const std::string& install_id, const RequestOptions& options = {});

// The background thread's work: a client of its own (without one the thread ends and nothing is
// sent), the session's registration when telemetry is on, then the upload when the policy says
// always. Results are not reported.
void run_background_tasks(const RuntimeConfig& config, const std::string& session_id, const std::string& install_id,
                          const RequestOptions& options = {});

}  // namespace calbrest_desktop_runtime
