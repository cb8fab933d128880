#pragma once
// The signed remote configuration, resolved once per start: a fresh snapshot from the backend when
// it verifies, else the last known good one, else the built-in defaults. Never fails; the
// resolution names where the values came from and why.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace quarrix_config {

inline constexpr const char* kLastKnownGoodName = "quarrix-config-lkg.json";
inline constexpr const char* kInstallIdName = "install-id";

struct ResolveConfig {
  std::string base_url;
  std::string app_id;
  std::string app_version;
  std::string environment;
  std::string platform;
  std::filesystem::path data_dir;  // the runtime data folder
  std::string public_key_pem;      // the key the backend signs snapshots with
  std::optional<std::filesystem::path> ca_file;
  const core::Clock* clock = &core::real_clock();
};

struct ConfigResolution {
  std::optional<uint64_t> revision;
  std::string source;       // "remote", "last_known_good" or "defaults"
  std::string reason_code;  // "updated", "not_modified", "cache_write_failed", "remote_unavailable", ...
  bool telemetry_enabled = false;
  bool operator==(const ConfigResolution&) const = default;
};

// Asks the backend with 3 s to connect and 5 s in all.
ConfigResolution resolve(const ResolveConfig& config);

// The install identity of the runtime data folder: the file's trimmed text when it is a UUID in any
// standard form, else a new one. A new identity is renamed over the old file, never written after
// removing it, so a kill at any moment leaves one identity or the other.
core::Result<std::string> read_or_create_install_id(const std::filesystem::path& data_dir);

}  // namespace quarrix_config
