#pragma once
// Small built-in tables: the media-import extensions, the expressions that read a date and time
// out of a recorder file name, and the check of the built-in backend client configuration.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/regex.h"

namespace native_texts {

// IMPORT_EXTENSIONS: the 25 accepted extensions, in order. A list that does not parse stops the
// process with "Invalid desktop import extension list".
const std::vector<std::string>& import_extensions();
// Exact, case-sensitive membership ("MP3" is not accepted).
bool is_import_extension(std::string_view extension);

// RECORDER_FILE_TIME_PATTERNS: year, month, day (and hour, minute, second in the first two). An
// expression that does not compile is left out, so the list may be shorter but never fails.
std::span<const core::Regex> recorder_file_time_patterns();

inline constexpr std::string_view kQuarrixConfigurationInvalid = "quarrix_configuration_invalid";

struct BackendClientConfig {
  std::string base_url;
  std::string host;
  std::string app_id;
  std::string channel;
  std::string crash_upload_policy;
  bool telemetry_enabled = false;
};

// Checks one configuration text: https scheme, a host, no query or fragment, no final "/", a
// non-empty appId, channel "test" or "prod", crashUploadPolicy "ask". Any failure gives the
// error code kQuarrixConfigurationInvalid.
core::Result<BackendClientConfig> check_backend_client_config(std::string_view text);
// The built-in backend client configuration text (also read by the backend client library).
std::string_view builtin_backend_client_config_text();
// BACKEND_CLIENT_CONFIG_CHECK: the check of the built-in text, run once per process.
const core::Result<BackendClientConfig>& backend_client_config_check();

}  // namespace native_texts
