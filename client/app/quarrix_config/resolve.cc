/*
 * Resolves the configuration in one pass, leaving early with a reason code at the first stage that
 * cannot go on. The built-in schema gives the fallback value, the data folder gives the install
 * identity and the stored snapshot, and one request then decides between fresh values, stored
 * values and defaults. The stored snapshot is read before the request because its tag makes that
 * request conditional.
 */
#include "quarrix_config/resolve.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

#include "core/fs.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "backend_request.h"
#include "runtime_install.h"
#include "quarrix_config/config_schema.h"
#include "quarrix_config/config_snapshot.h"
#include "shared/small_file.h"

namespace quarrix_config {

namespace fs = std::filesystem;
using calbrest_desktop_runtime::BackendRequest;
using calbrest_desktop_runtime::form_query;
using calbrest_desktop_runtime::send_backend_request;
using calbrest_desktop_runtime::unsafe_header_text;

namespace {

// An entity tag goes back to the backend in a header: one that could split the request is never
// taken, from the backend or from the stored file.
bool header_safe(const Snapshot& s) { return !unsafe_header_text(s.etag); }

// A snapshot without the key, or with a value that is not a boolean, yields the schema's default;
// an empty values map is the plain case.
bool telemetry_of(const Snapshot& s, bool fallback) {
  auto it = s.values.find(kTelemetryEnabledKey);
  return it != s.values.end() && it->second.is_boolean() ? it->second.get<bool>() : fallback;
}

ConfigResolution from(const Snapshot& s, const char* source, const char* reason, bool fallback) {
  return {.revision = s.revision, .source = source, .reason_code = reason, .telemetry_enabled = telemetry_of(s, fallback)};
}

ConfigResolution defaults(const char* reason, bool value) {
  return {.revision = std::nullopt, .source = "defaults", .reason_code = reason, .telemetry_enabled = value};
}

}  // namespace

core::Result<std::string> read_or_create_install_id(const fs::path& data_dir) {
  return calbrest_desktop_runtime::load_install_id(data_dir);
}

ConfigResolution resolve(const ResolveConfig& config) {
  auto schema = read_config_schema(kBuiltinConfigSchema);
  std::optional<bool> d;
  if (schema && schema->schema_version == 1) {
    auto it = schema->keys.find(kTelemetryEnabledKey);
    if (it != schema->keys.end() && it->second.type == "boolean") d = it->second.default_bool();
  }
  // Without a usable schema there is no default to take, so telemetry stays off here. The later
  // exits use the schema's own value.
  if (!d) return defaults("schema_invalid", false);
  const bool fallback = *d;

  std::error_code ec;
  // The error code overload keeps a file system failure from throwing; a folder that already
  // exists is no error.
  fs::create_directories(config.data_dir, ec);
  if (ec || !fs::is_directory(config.data_dir, ec)) return defaults("data_directory_unavailable", fallback);
  auto install_id = read_or_create_install_id(config.data_dir);
  if (!install_id) return defaults("install_id_unavailable", fallback);

  const fs::path lkg_path = config.data_dir / kLastKnownGoodName;
  std::optional<Snapshot> lkg = read_last_known_good(lkg_path, config.public_key_pem);
  // Dropping the stored copy here removes it both as a source of values and as the tag of the
  // request.
  if (lkg && !header_safe(*lkg)) lkg.reset();
  auto unavailable = [&] {
    return lkg ? from(*lkg, "last_known_good", "remote_unavailable", fallback) : defaults("remote_unavailable", fallback);
  };

  // Trailing slashes go, so that a base ending in "//" does not leave empty segments before
  // "/api".
  std::string base = config.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  BackendRequest request;
  request.url = base + "/api/client/apps/" + config.app_id + "/config/snapshot?" +
                form_query({{"version", config.app_version},
                            {"platform", config.platform},
                            {"install_id", *install_id},
                            {"environment", config.environment},
                            {"channel", config.environment}});
  // The tag is stored bare and quoted here: e1 is sent as "e1".
  if (lkg) request.headers.emplace_back("If-None-Match", "\"" + lkg->etag + "\"");
  request.connect_timeout = std::chrono::seconds(3);
  request.total_timeout = std::chrono::seconds(5);
  request.max_body_bytes = kMaxSnapshotBytes;
  request.ca_file = config.ca_file;
  auto reply = send_backend_request(request);
  if (!reply) return unavailable();
  // The time is read after the reply, so expiry is judged when the answer is in hand.
  const core::Clock::WallTime now = config.clock->wall_now();
  if (reply->status == 304) {
    if (!lkg) return defaults("remote_unavailable", fallback);
    // A 304 confirms the stored values, but they count as remote only while unexpired; an expired
    // copy is reported as last_known_good instead.
    if (verify_snapshot(*lkg, true, config.public_key_pem, now)) return from(*lkg, "remote", "not_modified", fallback);
    return unavailable();
  }
  if (reply->status < 200 || reply->status > 299) return unavailable();
  auto fresh = Snapshot::from_json(reply->body);
  if (!fresh || !header_safe(*fresh) || !verify_snapshot(*fresh, true, config.public_key_pem, now)) return unavailable();
  // A failed write does not discard the verified values: this start uses them, and the reason code
  // records the failure.
  const bool stored = write_last_known_good(lkg_path, *fresh);
  return from(*fresh, "remote", stored ? "updated" : "cache_write_failed", fallback);
}

}  // namespace quarrix_config
