#pragma once
// The snapshot resolution of a start, run on a thread of its own: the backend may take seconds to
// answer (or none at all), and the first paint must not wait for it.
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "core/error.h"
#include "quarrix_config/resolve.h"

namespace quarrix_config {

// The runtime data folder of the backend client: the program's own data folder.
core::Result<std::filesystem::path> runtime_data_dir();

// The request of this build: the built-in client configuration, version "0.2.1", platform "linux",
// environment "prod". Fails when the built-in configuration does not pass its check.
core::Result<ResolveConfig> startup_resolve_config();

// Starts `resolve(config)` on a new thread and answers its future at once; `then` runs on that
// thread with the resolution (the backend runtime's installation, which needs its telemetry flag).
std::shared_future<ConfigResolution> resolve_at_startup(ResolveConfig config,
                                                        std::function<void(const ConfigResolution&)> then = {});

}  // namespace quarrix_config
