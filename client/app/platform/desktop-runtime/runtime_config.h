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
  std::string architecture = core::paths::kArchitectureWord;
  std::filesystem::path data_dir;
  std::vector<std::string> macos_bundle_ids;
  bool telemetry_enabled = true;
  calbrest_crash_core::UploadPolicy crash_upload_policy = calbrest_crash_core::UploadPolicy::Ask;

  static core::Result<RuntimeConfig> from_quarrix_client_json(std::string_view document, std::string app_version,
                                                              std::vector<std::string> bundle_ids);
};

std::string default_environment();

// The runtime's own folder beside the program's data folder ($XDG_DATA_HOME, else ~/.local/share):
// "ai", "Calbrest" and the application id, spaces made "-", empty parts dropped, joined by ".".
// It holds the install id, the crash-report spool "crashes" and the last-known-good configuration.
core::Result<std::filesystem::path> runtime_data_dir(std::string_view app_id);

// The runtime's files that an earlier version kept in the program's data folder move into the
// runtime's folder, each once and only while the runtime's folder has none of that name, so nothing
// is lost and no second install id is made. Answers the folder the runtime uses: its own, or the
// program's while the install id could not be moved out of it.
std::filesystem::path adopt_earlier_runtime_files(const std::filesystem::path& program_data_dir,
                                                  const std::filesystem::path& runtime_dir);

// The checks every operation runs first. Platforms: "windows", "macos", "linux"; architectures
// "x64", "arm64". The base URL is https, or plain http to a loopback host.
core::Status validate_runtime_config(const RuntimeConfig& config);

// base (trailing "/" removed) + "/api/client/apps/" + app id + "/" + path.
core::Result<std::string> platform_endpoint(const RuntimeConfig& config, std::string_view path);

bool is_loopback_host(std::string_view host);

}  // namespace calbrest_desktop_runtime
