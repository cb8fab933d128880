#include "native_texts/builtin_tables.h"

#include <algorithm>

#include <curl/curl.h>

#include "updates/quarrix_configuration_record.h"

namespace native_texts {

namespace json = core::json;

namespace {

constexpr std::string_view kImportExtensions =
    R"(["mp3","wav","m4a","aac","flac","ogg","opus","wma","aiff","caf","aif","m4r","oga","weba","amr","ape",)"
    R"("mp4","m4v","webm","mov","mkv","avi","ts","m2ts","mts"])";

// The backend's base address and the application identifier are installation data that each
// installation supplies here; these values name no real service (".invalid" never resolves), so a
// build without them cannot reach any backend by accident. The form is the one the check requires.
constexpr std::string_view kBuiltinBackendConfig =
    R"({"baseUrl":"https://quarrix-backend.invalid/quarrix","appId":"com.calbrest.app-vesperlyn-)"
    R"(00000000000000000000000000000000","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":true})";

core::Error invalid() {
  return core::Error(std::string(kQuarrixConfigurationInvalid), std::string(kQuarrixConfigurationInvalid));
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

const std::vector<std::string>& import_extensions() {
  static const std::vector<std::string> list = [] {
    auto parsed = json::parse(kImportExtensions);
    if (!parsed || !parsed->is_array()) core::fatal_builtin("Invalid desktop import extension list", "");
    std::vector<std::string> out;
    for (const auto& e : *parsed) {
      if (!e.is_string()) core::fatal_builtin("Invalid desktop import extension list", "");
      out.push_back(e.get<std::string>());
    }
    return out;
  }();
  return list;
}

bool is_import_extension(std::string_view extension) {
  const auto& list = import_extensions();
  return std::find(list.begin(), list.end(), extension) != list.end();
}

std::span<const core::Regex> recorder_file_time_patterns() {
  // Never destroyed, as the other built-in patterns.
  static const auto* patterns = [] {
    auto* out = new std::vector<core::Regex>();
    for (std::string_view text : {R"((\d{4})-(\d{2})-(\d{2})[ T_]+(\d{2})[-:.]?(\d{2})[-:.]?(\d{2}))",
                                  R"((\d{4})(\d{2})(\d{2})[ T_]*(\d{2})(\d{2})(\d{2}))",
                                  R"((\d{4})[-_.](\d{2})[-_.](\d{2}))"}) {
      if (auto re = core::Regex::compile(text, core::kBuiltinRegexOptions)) out->push_back(std::move(*re));
    }
    return out;
  }();
  return *patterns;
}

core::Result<BackendClientConfig> check_backend_client_config(std::string_view text) {
  auto record = updates::QuarrixConfiguration::from_json(text);
  if (!record) return std::unexpected(invalid());
  const std::string* base = &record->base_url;
  const std::string* app = &record->app_id;
  const std::string* channel = &record->channel;
  const std::string* policy = &record->crash_upload_policy;

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(*base).c_str(), 0) != CURLUE_OK)
    return std::unexpected(invalid());
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST);
  // libcurl reads "https:///x" as host "x"; the written text itself must carry the authority.
  bool authority_written = base->size() > 8 && base->substr(0, 8) == "https://" && (*base)[8] != '/';
  bool ok = authority_written && scheme == "https" && host && !host->empty() && !part(CURLUPART_QUERY) && !part(CURLUPART_FRAGMENT) &&
            !base->ends_with('/') && !app->empty() && (*channel == "test" || *channel == "prod") && *policy == "ask";
  if (!ok) return std::unexpected(invalid());
  return BackendClientConfig{*base, *host, *app, *channel, *policy, record->telemetry_enabled};
}

std::string_view builtin_backend_client_config_text() { return kBuiltinBackendConfig; }

const core::Result<BackendClientConfig>& backend_client_config_check() {
  // Never destroyed: the update service's sender thread may still read it while the process exits.
  static const auto* checked = new core::Result<BackendClientConfig>(check_backend_client_config(kBuiltinBackendConfig));
  return *checked;
}

}  // namespace native_texts
