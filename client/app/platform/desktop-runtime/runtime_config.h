#pragma once
// What every backend operation starts from: the built-in client document made a validated
// configuration, copied by value wherever an operation needs it, and the endpoints under it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "capture_context.h"

namespace calbrest_desktop_runtime {

inline constexpr const char* kRuntimeUserAgent = "Calbrest-Desktop-Runtime/0.1.0";
inline constexpr std::string_view kNoPlatformClient = "failed to initialize platform client";

struct RuntimeConfig {
  std::string base_url;
  std::string app_id;
  std::string app_version;
  std::string environment;
  std::string platform = "linux";
  std::string architecture = core::paths::kBuildArchitecture;
  std::filesystem::path data_dir;
  std::vector<std::string> macos_bundle_ids;
  bool telemetry_enabled = true;
  calbrest_crash_core::UploadPolicy crash_upload_policy = calbrest_crash_core::UploadPolicy::Ask;

  static core::Result<RuntimeConfig> from_quarrix_client_json(std::string_view document, std::string app_version,
                                                              std::vector<std::string> bundle_ids);
};

std::string default_environment();

// The program's own data folder ($XDG_DATA_HOME, else ~/.local/share, then the program's name):
// the install id and the crash-report spool live beside everything else the program keeps, where
// the program's crash reports and its diagnostics export look for them, not in a second folder.
core::Result<std::filesystem::path> runtime_data_dir();

// The checks every operation runs first. Platforms: "windows", "macos", "linux"; architectures
// "x64", "arm64", "x86_64". The base URL is https, or plain http to a loopback host.
core::Status validate_runtime_config(const RuntimeConfig& config);

// base (trailing "/" removed) + "/api/client/apps/" + app id + "/" + path.
core::Result<std::string> platform_endpoint(const RuntimeConfig& config, std::string_view path);

bool is_loopback_host(std::string_view host);

}  // namespace calbrest_desktop_runtime
