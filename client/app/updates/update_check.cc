#include "updates/update_check.h"

#include <curl/curl.h>

#include <memory>

#include "backend_request.h"
#include "core/json.h"
#include "core/unicode.h"
#include "updates/required_state.h"

namespace updates {

namespace {

std::unexpected<core::Error> invalid() { return core::fail("update_response_invalid", "update_response_invalid"); }

bool https_download_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart p) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto host = part(CURLUPART_HOST);
  const auto user = part(CURLUPART_USER);
  return scheme == "https" && host && !host->empty() && (!user || user->empty()) && !part(CURLUPART_PASSWORD) &&
         !part(CURLUPART_FRAGMENT);
}

}  // namespace

core::Result<std::optional<UpdateOffer>> read_check_reply(std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed || !parsed->is_object()) return invalid();
  const auto& v = *parsed;
  const auto& status = core::json::member(v, "status");
  if (!status.is_string()) return invalid();
  const std::string s = status.get<std::string>();
  if (s == "no_update") return std::optional<UpdateOffer>();
  if (s != "optional_update" && s != "force_update") return invalid();
  // Unlike the members below, a present `force` must be a boolean: null is not "absent" here.
  const auto& force = core::json::member(v, "force");
  if (v.contains("force") && !force.is_boolean()) return invalid();
  UpdateOffer offer;
  const auto& notes = core::json::member(v, "notes");
  if (!notes.is_null()) {
    if (!notes.is_string() || core::unicode::decode_utf8(notes.get<std::string>()).size() > 8192) return invalid();
    offer.artifact.notes = notes.get<std::string>();
  }
  const auto& version = core::json::member(v, "version");
  if (!version.is_string()) return invalid();
  auto parsed_version = parse_version(version.get<std::string>());
  if (!parsed_version || !(*parsed_version > *parse_version(kRunningVersion))) return invalid();
  offer.artifact.version = version.get<std::string>();
  const auto& url = core::json::member(v, "download_url");
  if (!url.is_string() || !https_download_url(url.get<std::string>())) return invalid();
  offer.artifact.url = url.get<std::string>();
  const auto& sha = core::json::member(v, "sha256");
  if (!sha.is_string() || sha.get<std::string>().size() != 64) return invalid();
  std::string lower = sha.get<std::string>();
  for (char& c : lower) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return invalid();
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  offer.artifact.sha256 = lower;
  const auto& size = core::json::member(v, "size_bytes");
  if (!size.is_null()) {
    auto n = core::json::as_unsigned(size);
    if (!size.is_number_integer() || !n || *n < 1 || *n > (uint64_t{1} << 33)) return invalid();
    offer.artifact.size_bytes = *n;
  }
  const auto& release = core::json::member(v, "release_id");
  if (!release.is_null()) {
    if (!release.is_string() || !release_id_valid(release.get<std::string>())) return invalid();
    offer.release_id = release.get<std::string>();
  }
  offer.forced = s == "force_update" || (force.is_boolean() && force.get<bool>());
  return std::optional<UpdateOffer>(std::move(offer));
}

core::Result<std::optional<UpdateOffer>> check_for_update(const CheckRequest& r) {
  std::string base = r.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  calbrest_desktop_runtime::BackendRequest request;
  request.url = base + "/api/client/apps/" + r.app_id + "/updates/check?" +
                calbrest_desktop_runtime::form_query({{"current_version", kRunningVersion},
                                                      {"platform", kPlatform},
                                                      {"architecture", kArchitecture},
                                                      {"install_id", r.install_id},
                                                      {"channel", kUpdateChannel}});
  request.ca_file = r.ca_file;
  // A refused status is refused for its status whatever its body's size.
  request.bound_statuses = {{200, 299}};
  auto reply = calbrest_desktop_runtime::send_backend_request(request);
  if (!reply) {
    if (reply.error() == calbrest_desktop_runtime::BackendFailure::Timeout)
      return core::fail("update_service_timeout", "update_service_timeout");
    if (reply.error() == calbrest_desktop_runtime::BackendFailure::TooLarge ||
        reply.error() == calbrest_desktop_runtime::BackendFailure::BodyCut)
      return invalid();
    return core::fail("update_service_unavailable", "update_service_unavailable");
  }
  if (reply->status < 200 || reply->status > 299)
    return core::fail("update_service_unavailable", "update_service_unavailable");
  return read_check_reply(reply->body);
}

core::Status send_update_event(const CheckRequest& r, const core::json::Value& body) {
  std::string base = r.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  calbrest_desktop_runtime::BackendRequest request{.method = "POST",
                                                   .url = base + "/api/client/apps/" + r.app_id + "/updates/events",
                                                   .headers = {{"Content-Type", "application/json"}},
                                                   .body = core::json::write_compact(body),
                                                   .ca_file = r.ca_file,
                                                   .bound_statuses = {{202, 202}}};
  auto reply = calbrest_desktop_runtime::send_backend_request(request);
  if (!reply) {
    if (reply.error() == calbrest_desktop_runtime::BackendFailure::Timeout)
      return core::fail("update_service_timeout", "update_service_timeout");
    if (reply.error() == calbrest_desktop_runtime::BackendFailure::TooLarge ||
        reply.error() == calbrest_desktop_runtime::BackendFailure::BodyCut)
      return invalid();
    return core::fail("update_service_unavailable", "update_service_unavailable");
  }
  if (reply->status != 202) return core::fail("update_service_unavailable", "update_service_unavailable");
  auto parsed = core::json::parse(reply->body);
  if (!parsed || !core::json::is_true(core::json::member(*parsed, "accepted"))) return invalid();
  return {};
}

}  // namespace updates
