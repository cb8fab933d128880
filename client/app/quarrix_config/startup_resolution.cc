/*
 * Turns the runtime configuration and the key set at build time into the input of resolve. No file
 * or network is touched while the request is built.
 */
#include "quarrix_config/startup_resolution.h"

#include "runtime_config.h"

#ifndef VESPERLYN_CONFIG_SNAPSHOT_KEY
#define VESPERLYN_CONFIG_SNAPSHOT_KEY ""
#endif

namespace quarrix_config {

namespace fs = std::filesystem;

core::Result<fs::path> runtime_data_dir(std::string_view app_id) {
  return calbrest_desktop_runtime::runtime_data_dir(app_id);
}

std::string snapshot_key_pem() {
  // The build setting is the base64 line of the SubjectPublicKeyInfo block.
  const std::string key = VESPERLYN_CONFIG_SNAPSHOT_KEY;
  // An empty setting stays empty text, not a PEM frame with nothing inside.
  if (key.empty()) return {};
  return "-----BEGIN PUBLIC KEY-----\n" + key + "\n-----END PUBLIC KEY-----\n";
}

ResolveConfig startup_resolve_config(const calbrest_desktop_runtime::RuntimeConfig& runtime) {
  // The CA file and the clock are not set, so they keep their defaults: no file, and the real
  // clock.
  ResolveConfig c;
  c.base_url = runtime.base_url;
  c.app_id = runtime.app_id;
  c.app_version = runtime.app_version;
  c.environment = runtime.environment;
  c.platform = runtime.platform;
  c.data_dir = runtime.data_dir;
  c.public_key_pem = snapshot_key_pem();
  return c;
}

}  // namespace quarrix_config
