/*
 * Turns the built-in client document into a RuntimeConfig and holds the rules a configuration must
 * meet before it is used. from_quarrix_client_json parses the document, fills gaps with defaults,
 * derives the data folder from the application id and ends in validate_runtime_config, so what it
 * returns has passed the checks. platform_endpoint later builds addresses from the base URL
 * trimmed the same way as during validation. adopt_earlier_runtime_files works on the disk
 * instead, and its answer decides which folder the runtime should go on with.
 */
#include "runtime_config.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/paths.h"
#include "core/record.h"
#include "core/unicode.h"

namespace calbrest_desktop_runtime {

namespace fs = std::filesystem;

namespace {

// The document as it is written, before any check of meaning. The defaults stand twice, in the
// member initialisers and in the schema's defaulted fields, and have to be changed together.
struct ClientDocument {
  std::string base_url;
  std::string app_id;
  std::string channel = default_environment();
  std::string crash_upload_policy = "ask";
  bool telemetry_enabled = true;

  static const core::json::Schema<ClientDocument>& schema() {
    namespace j = core::json;
    // Built once, on the first call, and shared by later ones.
    static const auto s = j::Schema<ClientDocument>("QuarrixClientDocument")
                              .field(j::required("baseUrl", &ClientDocument::base_url))
                              .field(j::required("appId", &ClientDocument::app_id))
                              .field(j::defaulted("channel", &ClientDocument::channel, default_environment()))
                              .field(j::defaulted("crashUploadPolicy", &ClientDocument::crash_upload_policy,
                                                  std::string("ask")))
                              .field(j::defaulted("telemetryEnabled", &ClientDocument::telemetry_enabled, true));
    return s;
  }
};

// Works on code points, not bytes: "É" is the bytes C3 89, and 0x89 taken alone would fall in the
// range 7F to 9F although the character is U+00C9.
bool has_control(std::string_view text) {
  for (char32_t c : core::unicode::decode_utf8(text))
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

// Three dot-separated runs of digits without leading zeros. "0.2.1" passes; "1.2" ends with two
// parts, "1..3" has an empty one, and "1.2.3-beta" fails on the "-".
bool is_version(std::string_view v) {
  int parts = 0;
  size_t at = 0;
  for (;;) {
    const size_t dot = v.find('.', at);
    const std::string_view part = v.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    // A lone "0" is a valid part, "01" is not.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 3;
}

struct UrlParts {
  std::string scheme, host;
};
std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  // Copied before the two curl_free calls below, since the strings belong to libcurl's allocator;
  // a part that could not be read becomes an empty string.
  UrlParts p{scheme ? scheme : "", host ? host : ""};
  curl_free(scheme);
  curl_free(host);
  return p;
}

std::string trimmed_base(const std::string& base) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

}  // namespace

std::string default_environment() { return "prod"; }

core::Result<fs::path> runtime_data_dir(std::string_view app_id) {
  auto program = core::paths::app_data_dir();
  if (!program || !program->has_parent_path()) return core::fail("application data directory is unavailable");
  std::string name;
  // "my app id" gives "ai.Calbrest.my-app-id"; an empty id gives "ai.Calbrest" with no dot at its
  // end. The path is only worked out here, no folder is made.
  for (std::string part : {std::string("ai"), std::string("Calbrest"), std::string(app_id)}) {
    std::replace(part.begin(), part.end(), ' ', '-');
    if (part.empty()) continue;
    if (!name.empty()) name += '.';
    name += part;
  }
  return program->parent_path() / name;
}

fs::path adopt_earlier_runtime_files(const fs::path& program_data_dir, const fs::path& runtime_dir) {
  if (program_data_dir == runtime_dir) return runtime_dir;
  std::error_code ec;
  bool runtime_dir_ready = fs::is_directory(runtime_dir, ec);
  for (const char* name : {"install-id", "quarrix-config-lkg.json", "crashes"}) {
    const fs::path earlier = program_data_dir / name;
    // symlink_status looks at a link itself, so even a dangling link in the runtime's folder
    // counts as taken and is not replaced by the rename.
    if (!fs::exists(fs::symlink_status(earlier, ec)) || fs::exists(fs::symlink_status(runtime_dir / name, ec))) continue;
    // The folder is made only once there is something to move into it. If that fails the loop
    // ends, and the files not yet moved stay where they are.
    if (!runtime_dir_ready) {
      fs::create_directories(runtime_dir, ec);
      runtime_dir_ready = !ec && fs::is_directory(runtime_dir, ec);
      if (!runtime_dir_ready) break;
    }
    fs::rename(earlier, runtime_dir / name, ec);  // a file left behind is tried again at the next start
  }
  // The identity decides: while it is still in the program's folder, the runtime goes on there.
  return fs::exists(fs::symlink_status(program_data_dir / "install-id", ec)) ? program_data_dir : runtime_dir;
}

core::Result<RuntimeConfig> RuntimeConfig::from_quarrix_client_json(std::string_view document, std::string app_version,
                                                                    std::vector<std::string> bundle_ids) {
  auto doc = core::json::from_text<ClientDocument>(document);
  if (!doc) return core::fail("quarrix client configuration is invalid: " + doc.error().message);
  // The document's schema takes any string here; the set of policy words is checked by this parse,
  // and "Always" with a capital is refused.
  auto policy = calbrest_crash_core::parse_upload_policy(doc->crash_upload_policy);
  if (!policy) return core::fail("quarrix client configuration is invalid: unknown variant `" + doc->crash_upload_policy + "`");
  RuntimeConfig c;
  c.base_url = doc->base_url;
  c.app_id = doc->app_id;
  c.app_version = std::move(app_version);
  c.environment = doc->channel;
  c.data_dir = TRY(runtime_data_dir(doc->app_id));
  c.macos_bundle_ids = std::move(bundle_ids);
  c.telemetry_enabled = doc->telemetry_enabled;
  c.crash_upload_policy = *policy;
  // Last, when all members are filled: it also checks app_version, which comes from the caller and
  // not from the document.
  TRY(validate_runtime_config(c));
  return c;
}

// Exact spellings only. The IPv6 address is listed with and without brackets because a host taken
// from a URL keeps them.
bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1"; }

core::Status validate_runtime_config(const RuntimeConfig& c) {
  const std::pair<const char*, const std::string*> texts[] = {{"appId", &c.app_id},
                                                              {"appVersion", &c.app_version},
                                                              {"environment", &c.environment},
                                                              {"platform", &c.platform},
                                                              {"architecture", &c.architecture}};
  // The limit is in bytes: 255 pass, 256 do not. has_control comes after the UTF-8 check, so it
  // decodes only well-formed text.
  for (const auto& [name, value] : texts)
    if (value->size() > 255 || core::unicode::trim(*value).empty() || !core::unicode::is_valid_utf8(*value) ||
        has_control(*value))
      return core::fail(std::string("runtime ") + name + " is invalid");
  if (c.environment != "test" && c.environment != "prod") return core::fail("runtime environment must be test or prod");
  if (!is_version(c.app_version)) return core::fail("runtime appVersion must use x.y.z");
  if (c.platform != "windows" && c.platform != "macos" && c.platform != "linux")
    return core::fail("runtime platform must be windows, macos or linux");
  if (c.architecture != "x64" && c.architecture != "arm64") return core::fail("runtime architecture must be x64 or arm64");
  auto url = parse_url(trimmed_base(c.base_url));
  if (!url) return core::fail("platform base URL is invalid");
  if (!(url->scheme == "https" || (url->scheme == "http" && is_loopback_host(url->host))))
    return core::fail("platform base URL must use HTTPS");
  if (c.data_dir.empty()) return core::fail("runtime data directory is unavailable");
  return {};
}

// URL encoding lets an application id with spaces through: "my app id" appears in the address as
// "my%20app%20id".
core::Result<std::string> platform_endpoint(const RuntimeConfig& c, std::string_view path) {
  const std::string text = trimmed_base(c.base_url) + "/api/client/apps/" + c.app_id + "/" + std::string(path);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_URLENCODE) != CURLUE_OK)
    return core::fail("platform endpoint is invalid");
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return core::fail("platform endpoint is invalid");
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace calbrest_desktop_runtime
