#pragma once
// The snapshot request of a start: the runtime configuration's backend and folder, and the key the
// backend signs snapshots with, which a build carries (VESPERLYN_CONFIG_SNAPSHOT_KEY).
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "quarrix_config/resolve.h"
#include "runtime_config.h"

namespace quarrix_config {

// The runtime data folder of the backend client for `app_id`.
core::Result<std::filesystem::path> runtime_data_dir(std::string_view app_id);

// The verification key of this build as its PEM text; empty when the build carries none, and then
// no snapshot verifies and every start keeps to the defaults.
std::string snapshot_key_pem();

// The request for `runtime` (its backend, version, environment, platform and data folder) with
// this build's key.
ResolveConfig startup_resolve_config(const calbrest_desktop_runtime::RuntimeConfig& runtime);

}  // namespace quarrix_config
