#include "quarrix_config/startup_resolution.h"

#include <cstdlib>
#include <thread>

#include "native_texts/builtin_tables.h"
#include "runtime_config.h"

namespace quarrix_config {

namespace fs = std::filesystem;

namespace {

// The backend's snapshot key is a deployment value; a build without one verifies no snapshot and
// keeps to the built-in defaults.
constexpr const char* kSnapshotKeyPem = "";

}  // namespace

core::Result<fs::path> runtime_data_dir() {
  return calbrest_desktop_runtime::runtime_data_dir();
}

core::Result<ResolveConfig> startup_resolve_config() {
  const auto& checked = native_texts::backend_client_config_check();
  if (!checked) return std::unexpected(checked.error());
  ResolveConfig c;
  c.base_url = checked->base_url;
  c.app_id = checked->app_id;
  c.app_version = "0.2.1";
  c.environment = "prod";
  c.platform = "linux";
  c.data_dir = TRY(runtime_data_dir());
  c.public_key_pem = kSnapshotKeyPem;
  return c;
}

std::shared_future<ConfigResolution> resolve_at_startup(ResolveConfig config,
                                                        std::function<void(const ConfigResolution&)> then) {
  std::promise<ConfigResolution> promise;
  std::shared_future<ConfigResolution> future = promise.get_future().share();
  std::thread([config = std::move(config), promise = std::move(promise), then = std::move(then)]() mutable {
    const ConfigResolution r = resolve(config);
    promise.set_value(r);
    if (then) then(r);
  }).detach();
  return future;
}

}  // namespace quarrix_config
